#pragma once
// The plug-in against the reference server over loopback UDP, on a sped-up clock: the platform's
// channel (in-memory backend) gets the custom configuration, Connect runs through
// VpnChannel::ProcessEventAsync as the background task would, and every status report is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vellicor/plugin/HVVPNService.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Console.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "platform/vpn/VpnChannel.h"
#include "server/ReferenceServer.h"

namespace e2e {

// 20x real time: the 60 s deadline takes 3 s, the 30 s inactivity limit 1.5 s, a 100 ms poll 5 ms.
inline constexpr double kSpeedUp = 20.0;
inline const std::string kPassword = "correct horse battery staple";
inline const std::u16string kMac = u"02:00:5E:10:00:01";

struct Report {
  std::u16string status, mac, type;
};

struct Settings {
  std::u16string host = u"127.0.0.1";
  std::u16string port;  // empty: the server's port
  std::u16string password = u"correct horse battery staple";
  std::u16string route = u"0.0.0.0";
  std::u16string routeSubnet = u"0.0.0.0";
  bool direct = false;
};

std::u16string SettingsXml(const Settings& settings);

// The sped-up clock, counting the 500 ms pauses taken on it and able to jump ahead (both the
// monotonic and the system time), so a deadline can be made to pass at a chosen moment. A hook
// may run at the start of each 500 ms pause (with the pause's number, from 1), on the pausing
// thread, so that something can happen at an exact point of the connect sequence.
class TestClock final : public platform::Clock {
 public:
  explicit TestClock(double factor) : inner_(factor) {}
  std::int64_t SystemTime() override { return inner_.SystemTime() + jumped_.load() / 100; }
  std::chrono::nanoseconds Monotonic() override { return inner_.Monotonic() + std::chrono::nanoseconds(jumped_.load()); }
  void Sleep(std::chrono::nanoseconds duration) override {
    if (duration == std::chrono::milliseconds(500)) {
      const int pause = ++pauses_;
      std::function<void(int)> hook;
      {
        std::lock_guard lock(hookMutex_);
        hook = onPause_;
      }
      if (hook) hook(pause);
    }
    inner_.Sleep(duration);
  }
  void JumpAhead(std::chrono::nanoseconds by) { jumped_ += by.count(); }
  int Pauses() const { return pauses_.load(); }
  void OnPause(std::function<void(int pause)> hook) {
    std::lock_guard lock(hookMutex_);
    onPause_ = std::move(hook);
  }

 private:
  platform::ScaledClock inner_;
  std::atomic<std::int64_t> jumped_{0};
  std::atomic<int> pauses_{0};
  std::mutex hookMutex_;
  std::function<void(int)> onPause_;  // guarded by hookMutex_
};

class PluginEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the reference server (the direct endpoint silent or not, keep-alives every `keepAlive`
  // of real time, 0 for none; `offerDirect` false: no direct endpoint at all).
  void StartServer(bool silentDirect = false, std::chrono::milliseconds keepAlive = std::chrono::milliseconds(100),
                   bool offerDirect = true);
  // Connects with a new channel carrying `customField` (traffic to `channelBackend`, a new memory
  // backend when null); returns the result of Connect.
  platform::HRESULT Connect(const std::u16string& customField,
                            std::shared_ptr<platform::vpn::ChannelBackend> channelBackend = nullptr);
  platform::HRESULT Connect(const Settings& settings) { return Connect(SettingsXml(WithServerPort(settings))); }
  Settings WithServerPort(Settings settings) const;

  // Waits (bounded, in real time) until a report with `status` arrived; true when it did.
  bool WaitForReport(const std::u16string& status, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Report> Reports();
  // Polls `condition` (bounded, in real time): the disconnect reports before it stops the channel.
  static bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  halvoro::linuxnet::Endpoint ClientEndpoint() const { return halvoro::linuxnet::Endpoint::Parse("127.0.0.1", 4550); }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(kSpeedUp);
  std::shared_ptr<Vellicor::HVVPNService> service;
  std::shared_ptr<platform::vpn::MemoryChannelBackend> backend;
  std::shared_ptr<platform::vpn::VpnChannel> channel;
  std::unique_ptr<halvoro::server::ReferenceServer> server;
  platform::ConsoleCapture console;

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<Report> reports_;
};

}  // namespace e2e
