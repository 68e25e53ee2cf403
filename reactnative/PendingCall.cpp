/*
 * Records one method call's outcome and its handler's return in a mutex-guarded State; both signal
 * the same condition variable, so each wait tests its own predicate and sleeps on if the other
 * woke it.
 */
#include "reactnative/host/PendingCallState.h"

#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"

namespace reactnative {

// Returns true only for the outcome that is kept: a reject after a resolve gets false and changes
// nothing.
bool PendingCall::State::Settle(CallResult outcome) {
  CallSettledCallback callback;
  CallResult copy;
  {
    std::lock_guard lock(mutex);
    if (result) return false;
    result = std::move(outcome);
    callback = std::move(onSettled);
    onSettled = nullptr;
    // Copied under the lock so the callback can run after its release and call IsSettled or Get
    // without meeting a held mutex.
    if (callback) copy = *result;
  }
  changed.notify_all();
  if (callback) {
    try {
      callback(copy);
    } catch (...) {
      // The result is already stored and the waiters woken, so a throwing callback cannot undo the
      // settlement.
      platform::WriteErrLine("Call settled callback failed: " + platform::MessageFromCaughtException());
    }
  }
  return true;
}

void PendingCall::State::MarkReturned() {
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_all();
}

bool PendingCall::IsSettled() const {
  std::lock_guard lock(state_->mutex);
  return state_->result.has_value();
}

std::optional<CallResult> PendingCall::WaitForSettled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) return std::nullopt;
  return state_->result;
}

CallResult PendingCall::Get() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->result.has_value(); });
  return *state_->result;
}

bool PendingCall::HasReturned() const {
  std::lock_guard lock(state_->mutex);
  return state_->returned;
}

bool PendingCall::WaitForReturn(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->returned; });
}

}  // namespace reactnative
