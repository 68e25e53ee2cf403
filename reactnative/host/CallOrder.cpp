/*
 * Admits calls by ticket number: Take hands out numbers from 0, WaitTurn blocks until admitted_
 * reaches its ticket, and Release advances admitted_. The running call is kept in thread-local
 * variables, so LetLaterCallsBegin needs no arguments.
 */
#include "reactnative/host/CallOrder.h"

#include "reactnative/CallOrder.h"

namespace reactnative {

namespace {
thread_local CallOrder* currentOrder = nullptr;
thread_local std::uint64_t currentTicket = 0;
}  // namespace

std::uint64_t CallOrder::Take() {
  std::lock_guard lock(mutex_);
  return next_++;
}

void CallOrder::WaitTurn(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  turn_.wait(lock, [&] { return admitted_ >= ticket; });
}

void CallOrder::Release(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    if (ticket < admitted_) return;  // already released
    // With admitted_ at 0, releasing 1 and 2 only records them; releasing 0 then moves admitted_
    // to 1 and the loop carries it to 3.
    if (ticket > admitted_) {
      releasedEarly_.insert(ticket);
      return;
    }
    ++admitted_;
    while (releasedEarly_.erase(admitted_) != 0) ++admitted_;
  }
  turn_.notify_all();
}

CurrentCallScope::CurrentCallScope(CallOrder& order, std::uint64_t ticket) noexcept {
  currentOrder = &order;
  currentTicket = ticket;
}

CurrentCallScope::~CurrentCallScope() { currentOrder = nullptr; }

void LetLaterCallsBegin() noexcept {
  if (currentOrder == nullptr) return;
  try {
    currentOrder->Release(currentTicket);
  } catch (...) {
    // Only a failing lock could throw here; the call still releases its ticket when it returns.
  }
}

}  // namespace reactnative
