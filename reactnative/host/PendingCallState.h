#pragma once
// The shared state behind a PendingCall: settled once (first result wins), and marked returned
// when the method's handler has returned.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "reactnative/PendingCall.h"

namespace reactnative {

struct PendingCall::State {
  explicit State(CallSettledCallback callback) : onSettled(std::move(callback)) {}

  // False when the call had already settled. Runs onSettled (outside the lock) on success.
  bool Settle(CallResult outcome);
  void MarkReturned();

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<CallResult> result;
  bool returned = false;
  CallSettledCallback onSettled;  // taken (and cleared) by the settling thread
};

}  // namespace reactnative
