#pragma once
// A promise handed to a native method: a copyable handle to one shared settle-once state.
//
// Resolve and Reject settle it at most once; whichever comes first wins and every later call is
// ignored. When the last copy is dropped while the promise is still unsettled, it is rejected
// with "Promise destroyed.". A rejection carries the error object of MakeJSError. Copies may be
// used and dropped on any thread.
#include <memory>
#include <string_view>

#include "reactnative/JSValue.h"
#include "reactnative/MethodCallbacks.h"
#include "reactnative/ReactError.h"

namespace reactnative {

class ReactPromiseBase {
 public:
  ReactPromiseBase(MethodResultCallback resolve, MethodResultCallback reject);

  void Reject(std::string_view utf8Message) const;
  void Reject(std::u16string_view message) const;
  bool IsSettled() const noexcept;

 protected:
  void ResolveWith(const JSValue& value) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

template <class T>
class ReactPromise : public ReactPromiseBase {
 public:
  using ReactPromiseBase::ReactPromiseBase;
  void Resolve(const T& value) const { ResolveWith(ToJSValue(value)); }
};

template <>
class ReactPromise<void> : public ReactPromiseBase {
 public:
  using ReactPromiseBase::ReactPromiseBase;
  void Resolve() const { ResolveWith(JSValue()); }
};

}  // namespace reactnative
