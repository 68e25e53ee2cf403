#pragma once
// The script side's view of one method call: settles when a promise method resolves or rejects,
// or when a Void method's handler returns. A copyable handle; all operations are thread-safe.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "reactnative/JSValue.h"

namespace reactnative {

struct CallResult {
  bool resolved = false;  // true: resolved (or a Void method returned); false: rejected
  JSValue value;          // the resolved value, or the error object of a rejection
};

using CallSettledCallback = std::function<void(const CallResult& result)>;

class PendingCall {
 public:
  struct State;
  explicit PendingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool IsSettled() const;
  // The result once settled; std::nullopt when it did not settle within `timeout`.
  std::optional<CallResult> WaitForSettled(std::chrono::milliseconds timeout) const;
  // Blocks without limit.
  CallResult Get() const;

  // Whether the method's handler has returned (a promise method may settle before or after).
  bool HasReturned() const;
  bool WaitForReturn(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace reactnative
