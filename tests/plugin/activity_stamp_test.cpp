// The inactivity limit against a clock whose cheap coarse reading lags its precise one: the stamp
// a received datagram leaves must never lie before its arrival, or the watchdog, which reads the
// precise clock, would close the tunnel before 30 s of silence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/plugin/Timing.h"
#include "platform/foundation/Console.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnPacketBuffer.h"
#include "platform/vpn/VpnPacketBufferList.h"

namespace {

using namespace std::chrono_literals;
using Vellicor::DecideWatchdog;
using Vellicor::WatchdogAction;

constexpr std::int64_t kTicksPerMs = platform::kTicksPerMillisecond;

// Time moves only when the test says; the coarse reading trails the precise one by `lag`, as a
// kernel's tick-based clock does just before its next tick.
class LaggingClock final : public platform::Clock {
 public:
  LaggingClock(std::int64_t start, std::chrono::nanoseconds lag) : now_(start), lagTicks_(lag.count() / 100) {}
  std::int64_t SystemTime() override { return now_.load(); }
  std::int64_t CoarseSystemTime() override { return now_.load() - lagTicks_; }
  std::chrono::nanoseconds Monotonic() override { return std::chrono::nanoseconds(now_.load() * 100); }
  void Sleep(std::chrono::nanoseconds duration) override { now_ += duration.count() / 100; }

 private:
  std::atomic<std::int64_t> now_;
  const std::int64_t lagTicks_;
};

std::shared_ptr<platform::vpn::VpnPacketBuffer> Holding(const std::vector<std::uint8_t>& bytes) {
  auto buffer = std::make_shared<platform::vpn::VpnPacketBuffer>(2048);
  std::memcpy(buffer->Buffer().data(), bytes.data(), bytes.size());
  buffer->Buffer().Length(static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

TEST(InactivityLimit, ADatagramsStampNeverLetsTheWatchdogCloseBeforeThirtySeconds) {
  struct Datagram {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Datagram datagrams[] = {
      {"keep-alive", {6, 'k', 'a'}},
      {"data, one fragment (does not open)", {3, 0, 7, 0, 1, 1, 2, 3}},
      {"data, first of two fragments", {3, 0, 8, 0, 2, 1, 2, 3}},
      {"data, too short for its header", {3, 0}},
  };
  const std::chrono::nanoseconds lags[] = {0ns, 4ms, 10ms, 250ms};
  const std::int64_t arrival = 17'000'000'000'000'000;  // 100 ns ticks
  platform::ConsoleCapture console;                      // the failed openings' lines
  for (const auto lag : lags) {
    for (const auto& datagram : datagrams) {
      SCOPED_TRACE(std::string(datagram.name) + ", coarse clock " + std::to_string(lag.count() / 1'000'000) + " ms behind");
      auto service = std::make_shared<Vellicor::HVVPNService>(std::make_shared<LaggingClock>(arrival, lag));
      auto channel = platform::vpn::VpnChannel::Create(u"", nullptr);
      platform::vpn::VpnPacketBufferList delivered, control;
      service->Decapsulate(channel, Holding(datagram.bytes), delivered, control);

      EXPECT_GE(service->lastActivity(), arrival) << "the stamp lies before the arrival";
      // Exactly 30 000 ms of silence is not yet more than 30 000 ms; the first tick after is.
      EXPECT_EQ(DecideWatchdog(2, arrival + 30'000 * kTicksPerMs, service->lastActivity()), WatchdogAction::Wait);
      EXPECT_EQ(DecideWatchdog(3, arrival + 30'000 * kTicksPerMs, service->lastActivity()), WatchdogAction::Wait);
      EXPECT_EQ(DecideWatchdog(2, arrival + 30'001 * kTicksPerMs, service->lastActivity()),
                WatchdogAction::DisconnectDirect);
      channel->Stop();
    }
  }
}

}  // namespace
