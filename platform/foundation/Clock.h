#pragma once
// The one time source of the product code: system (wall-clock) time in 100 ns ticks for activity
// times, a monotonic clock for deadlines, and sleeping. Production uses the real clock; tests
// install a ManualClock (time moves only when told) or a ScaledClock (real time, sped up).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in 100-nanosecond ticks since the Unix epoch.
  virtual std::int64_t SystemTime() = 0;
  // The same time, at most a few milliseconds behind and cheaper to read: for stamps taken on
  // every packet whose limits are counted in seconds. Never ahead of SystemTime().
  virtual std::int64_t CoarseSystemTime() { return SystemTime(); }
  // Monotonic time since an arbitrary origin.
  virtual std::chrono::nanoseconds Monotonic() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksPerMillisecond = 10'000;

class RealClock final : public Clock {
 public:
  std::int64_t SystemTime() override;
  // The kernel's time of the last timer tick (CLOCK_REALTIME_COARSE): one read of shared memory,
  // where the precise time also reads the processor's counter.
  std::int64_t CoarseSystemTime() override;
  std::chrono::nanoseconds Monotonic() override;
  void Sleep(std::chrono::nanoseconds duration) override;
};

// Time stands still until Advance(); Sleep() advances it by the slept duration and returns at
// once, so a single-threaded loop of sleeps runs through in microseconds.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t systemStart = 0) : system_(systemStart) {}
  std::int64_t SystemTime() override { return system_.load(); }
  std::chrono::nanoseconds Monotonic() override { return std::chrono::nanoseconds(monotonic_.load()); }
  void Sleep(std::chrono::nanoseconds duration) override;
  void Advance(std::chrono::nanoseconds duration);

 private:
  std::atomic<std::int64_t> system_;         // 100 ns ticks
  std::atomic<std::int64_t> monotonic_{0};   // ns
};

// Real time multiplied by a factor: with factor 100, a 60 s deadline passes in 0.6 s of real time.
// Every thread sees the same sped-up time, so multi-threaded end-to-end tests stay consistent.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  std::int64_t SystemTime() override;
  std::chrono::nanoseconds Monotonic() override;
  void Sleep(std::chrono::nanoseconds duration) override;

 private:
  double factor_;
  std::chrono::steady_clock::time_point origin_;
  std::int64_t systemOrigin_;
};

// The process-wide clock that product objects take when they are created (the real clock unless
// a test or tool installed another).
std::shared_ptr<Clock> CurrentClock();
void SetCurrentClock(std::shared_ptr<Clock> clock);

}  // namespace platform
