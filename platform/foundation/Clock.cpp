#include "platform/foundation/Clock.h"

#include <time.h>

#include <mutex>
#include <thread>

namespace platform {

std::int64_t RealClock::SystemTime() {
  // The same reading as std::chrono::system_clock::now(), one library call fewer: the receive
  // path stamps every datagram with it.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
  }
  return static_cast<std::int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
}

std::int64_t RealClock::CoarseSystemTime() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return SystemTime();
  // Both parts become ticks: 2 s and 500 ns give 20'000'005.
  return static_cast<std::int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
}

std::chrono::nanoseconds RealClock::Monotonic() { return std::chrono::steady_clock::now().time_since_epoch(); }

void RealClock::Sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

void ManualClock::Sleep(std::chrono::nanoseconds duration) {
  Advance(duration);
  // Nothing blocks here, so yielding gives other threads a chance to run between sleeps.
  std::this_thread::yield();
}

void ManualClock::Advance(std::chrono::nanoseconds duration) {
  monotonic_ += duration.count();
  system_ += duration.count() / 100;
}

ScaledClock::ScaledClock(double factor)
    : factor_(factor), origin_(std::chrono::steady_clock::now()), systemOrigin_(RealClock().SystemTime()) {}

std::chrono::nanoseconds ScaledClock::Monotonic() {
  auto real = std::chrono::steady_clock::now() - origin_;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count()) * factor_));
}

std::int64_t ScaledClock::SystemTime() { return systemOrigin_ + Monotonic().count() / 100; }

void ScaledClock::Sleep(std::chrono::nanoseconds duration) {
  // Dividing undoes Monotonic's multiplication: with factor 10, a 5 s sleep blocks for about 0.5
  // s, in which Monotonic gains 5 s.
  std::this_thread::sleep_for(std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(duration.count()) / factor_)));
}

namespace {
// Never destroyed: detached threads may read the clock while the process exits.
std::mutex& clockMutex = *new std::mutex;
std::shared_ptr<Clock>& ClockSlot() {
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *slot;
}
}  // namespace

std::shared_ptr<Clock> CurrentClock() {
  std::lock_guard lock(clockMutex);
  return ClockSlot();
}

void SetCurrentClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(clockMutex);
  // Null puts a fresh real clock back, so the slot is never empty.
  ClockSlot() = clock ? std::move(clock) : std::make_shared<RealClock>();
}

}  // namespace platform
