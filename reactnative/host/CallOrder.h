#pragma once
// Admits the method calls of one module in the order they were made: every call takes a ticket on
// the calling thread when it is made, and its own thread waits until all earlier tickets have been
// released (by their handler returning, or by LetLaterCallsBegin) before it enters the handler.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace reactnative {

class CallOrder {
 public:
  // The next ticket; called on the thread that makes the call, so tickets follow the call order.
  std::uint64_t Take();
  // Blocks until every ticket before `ticket` has been released.
  void WaitTurn(std::uint64_t ticket);
  // Lets the calls after `ticket` in. Idempotent; a ticket released before its turn (a call whose
  // thread could not be started) is skipped when its turn comes.
  void Release(std::uint64_t ticket);

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;              // guarded by mutex_
  std::uint64_t admitted_ = 0;          // the first ticket not yet released; guarded by mutex_
  std::set<std::uint64_t> releasedEarly_;  // released before their turn; guarded by mutex_
};

// The call running on this thread, for LetLaterCallsBegin: set by the host around a handler.
class CurrentCallScope {
 public:
  CurrentCallScope(CallOrder& order, std::uint64_t ticket) noexcept;
  ~CurrentCallScope();
  CurrentCallScope(const CurrentCallScope&) = delete;
  CurrentCallScope& operator=(const CurrentCallScope&) = delete;
};

}  // namespace reactnative
