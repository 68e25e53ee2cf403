#include "reactnative/ReactPromise.h"

#include <atomic>
#include <string>

#include "platform/foundation/Console.h"

namespace reactnative {

// The shared settle-once state. The first settle wins (an atomic exchange), so two threads racing
// to resolve and reject call exactly one callback. Dropping the last handle unsettled rejects.
struct ReactPromiseBase::State {
  State(MethodResultCallback resolveCallback, MethodResultCallback rejectCallback)
      : resolve(std::move(resolveCallback)), reject(std::move(rejectCallback)) {}

  ~State() {
    if (settled.exchange(true)) return;
    try {
      if (reject) reject(MakeJSError(kPromiseDestroyedMessage));
    } catch (...) {
      // A destructor must not throw; whoever waits on the call learns nothing more from it.
      platform::WriteErrLine("Promise: reject callback failed while destroying an unsettled promise");
    }
  }

  bool TrySettle() noexcept { return !settled.exchange(true); }

  const MethodResultCallback resolve;
  const MethodResultCallback reject;
  std::atomic<bool> settled{false};
};

ReactPromiseBase::ReactPromiseBase(MethodResultCallback resolve, MethodResultCallback reject)
    : state_(std::make_shared<State>(std::move(resolve), std::move(reject))) {}

void ReactPromiseBase::Reject(std::string_view utf8Message) const {
  if (!state_->TrySettle()) return;
  if (state_->reject) state_->reject(MakeJSError(utf8Message));
}

void ReactPromiseBase::Reject(std::u16string_view message) const { Reject(platform::ToUtf8(message)); }

bool ReactPromiseBase::IsSettled() const noexcept { return state_->settled.load(); }

void ReactPromiseBase::ResolveWith(const JSValue& value) const {
  if (!state_->TrySettle()) return;
  if (state_->resolve) state_->resolve(value);
}

}  // namespace reactnative
