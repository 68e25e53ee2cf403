// How tunnels end, and the path that skips the direct attempt, against the reference server over
// loopback: the relay reached without a direct endpoint, stop requests that must reach the current
// connection, disconnects that meet, and the failures a disconnect or a full stop can meet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Vellicor/plugin/StatusLink.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/net/DatagramSocket.h"
#include "platform/vpn/VpnManagementAgent.h"
#include "platform/vpn/VpnManagementTesting.h"
#include "platform/vpn/VpnPlugInProfile.h"
#include "tests/plugin/e2e_fixture.h"

namespace e2e {
namespace {

using platform::hstring;
using platform::vpn::ProfileOperation;

int CountReports(const std::vector<Report>& reports, const std::u16string& status) {
  return static_cast<int>(std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.status == status; }));
}

// --- no direct endpoint ---------------------------------------------------------------------

TEST_F(PluginEndToEnd, WithoutADirectEndpointTheRelayIsTriedAtOnceAfterOnePause) {
  StartServer(false, std::chrono::milliseconds(100), /*offerDirect=*/false);
  platform::DebugOutputCapture debug;
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  EXPECT_EQ(service->connectionState(), 3);
  EXPECT_EQ(Reports().back().type, u"Relay");
  EXPECT_EQ(service->peer().port, server->Port());

  const std::string text = debug.text();
  EXPECT_NE(text.find("ZNK No Direct Endpoint, Try Relay\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ZNK Direct Attempt Failed"), std::string::npos) << "no direct attempt was made";
  // One pause after the registration socket, one before the tunnel's socket is bound.
  EXPECT_EQ(clock->Pauses(), 2);
}

// A peer on loopback that answers the registration with `answer` after jumping the clock ahead,
// and counts the authentication requests it gets. Plain POSIX: it must answer from its own port.
class LatePeer {
 public:
  LatePeer(TestClock& clock, std::string answer) : clock_(clock), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LatePeer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::u16string Port() const { return platform::FromUtf8(std::to_string(port_)); }
  int AuthRequests() const { return authRequests_.load(); }

 private:
  void Serve() {
    while (!done_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      if (buffer[0] == 1) ++authRequests_;
      if (buffer[0] != 4) continue;
      clock_.JumpAhead(std::chrono::seconds(61));
      ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  TestClock& clock_;
  const std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> authRequests_{0};
  std::thread thread_;
};

TEST_F(PluginEndToEnd, WithoutADirectEndpointTheDeadlineIsStillChecked) {
  // A registration answer without a direct endpoint that arrives after the 60 s deadline: the
  // relay is not tried.
  LatePeer peer(*clock, std::string("\x04{}"));
  Settings settings;
  settings.port = peer.Port();

  ASSERT_EQ(Connect(SettingsXml(settings)), platform::S_OK);
  EXPECT_EQ(channel->Record().terminations, std::vector<hstring>{u"Operation timed out"});
  EXPECT_EQ(peer.AuthRequests(), 0);
  EXPECT_EQ(Reports().back().status, u"Disconnected");
}

// --- stop requests ----------------------------------------------------------------------------

// The first connection's watchdog is still in its 250 ms sleep when the platform ends that
// connection and a new establishment begins; the stop raised for the new establishment must end
// it (within a poll step), not be taken by the old watchdog. Repeated, since the old watchdog
// wakes at a different moment each round.
TEST_F(PluginEndToEnd, AStaleWatchdogLeavesTheStopRequestToTheNewEstablishment) {
  StartServer();
  auto silent = platform::net::DatagramSocket::Create();
  silent->BindServiceNameAsync(u"").get();
  Settings silentServer;
  silentServer.port = silent->Information().LocalPort();

  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Connect(Settings{}), platform::S_OK);
    ASSERT_EQ(service->Disconnect(channel), platform::S_OK);
    const int connectingBefore = CountReports(Reports(), u"Connecting");
    std::thread stopper([&] {
      WaitUntil([&] { return CountReports(Reports(), u"Connecting") > connectingBefore; });
      Vellicor::stopRequested.store(1);
    });
    const auto started = clock->Monotonic();
    ASSERT_EQ(Connect(SettingsXml(silentServer)), platform::S_OK);
    stopper.join();
    EXPECT_LT(clock->Monotonic() - started, std::chrono::seconds(30)) << "the stop did not reach the establishment";
    EXPECT_EQ(channel->Record().terminations, std::vector<hstring>{u"Operation timed out"});
    EXPECT_EQ(Vellicor::stopRequested.load(), 0);
  }
}

// --- disconnects ------------------------------------------------------------------------------

TEST_F(PluginEndToEnd, DisconnectWithAnEmptyChannelDoesNothing) {
  StartServer();
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  ASSERT_EQ(service->Disconnect(channel), platform::S_OK);
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().disconnects_received == 1; }));
  const auto reports = Reports().size();

  EXPECT_EQ(service->Disconnect(nullptr), platform::S_OK);
  service->AppStop();  // the stored channel is empty now: a second DisconnectSignal from the peer does this
  EXPECT_EQ(Reports().size(), reports) << "nothing more is reported";
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_FALSE(WaitUntil([&] { return server->Counters().disconnects_received > 1; }, std::chrono::milliseconds(200)));
}

// The platform's Disconnect, a watchdog carrying out a stop request and the peer's disconnect
// signal (Decapsulate) all at once: one disconnect runs, reports once and signals the peer once.
TEST_F(PluginEndToEnd, DisconnectsThatMeetEndTheTunnelOnce) {
  StartServer();
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Connect(Settings{}), platform::S_OK);
    const auto signalsBefore = server->Counters().disconnects_received;
    const int disconnectedBefore = CountReports(Reports(), u"Disconnected");

    std::thread platformSide([&] { EXPECT_EQ(service->Disconnect(channel), platform::S_OK); });
    std::thread appSide([] { Vellicor::stopRequested.store(1); });
    std::thread peerSide([&] { server->SendDisconnect(ClientEndpoint()); });
    platformSide.join();
    appSide.join();
    peerSide.join();

    ASSERT_TRUE(WaitUntil([&] { return server->Counters().disconnects_received > signalsBefore; }));
    // Leave time for any second disconnect to show: the watchdog's next check and the peer's signal.
    WaitUntil([&] { return Vellicor::stopRequested.load() == 0; }, std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(service->connectionState(), 0);
    EXPECT_EQ(CountReports(Reports(), u"Disconnected") - disconnectedBefore, 1);
    EXPECT_EQ(server->Counters().disconnects_received - signalsBefore, 1u);
    Vellicor::stopRequested.store(0);
  }
}

// A channel whose stop fails: the failure line, no signal, and the channel stays stored.
class FailingCloseBackend final : public platform::vpn::ChannelBackend {
 public:
  void Start(const platform::vpn::ChannelStartParameters& parameters) override { inner_.Start(parameters); }
  bool ReadOutgoing(platform::PacketBatch& batch, std::chrono::milliseconds timeout) override {
    return inner_.ReadOutgoing(batch, timeout);
  }
  void DeliverIncoming(std::span<const std::uint8_t> packet) override { inner_.DeliverIncoming(packet); }
  void Close() override {
    inner_.Close();
    if (failing.load()) throw platform::PlatformError(platform::E_FAIL, "the device is busy");
  }
  std::atomic<bool> failing{false};

 private:
  platform::vpn::MemoryChannelBackend inner_;
};

TEST_F(PluginEndToEnd, AFailingChannelStopEndsTheDisconnectWithoutASignal) {
  StartServer();
  auto failing = std::make_shared<FailingCloseBackend>();
  ASSERT_EQ(Connect(SettingsXml(WithServerPort(Settings{})), failing), platform::S_OK);
  platform::DebugOutputCapture debug;
  failing->failing = true;

  EXPECT_EQ(service->Disconnect(channel), platform::S_OK);
  EXPECT_NE(debug.text().find("ZNK Failure in Disconnect Method\n"), std::string::npos) << debug.text();
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_EQ(service->channel(), channel) << "the channel stays stored";
  EXPECT_FALSE(WaitUntil([&] { return server->Counters().disconnects_received > 0; }, std::chrono::milliseconds(200)));
  failing->failing = false;
}

// --- the full stop ----------------------------------------------------------------------------

TEST_F(PluginEndToEnd, AppStopDisconnectsEveryListedProfileInOrder) {
  StartServer();
  for (const char16_t* name : {u"first", u"second"}) {
    auto profile = std::make_shared<platform::vpn::VpnPlugInProfile>();
    profile->ProfileName(name);
    platform::vpn::VpnManagementAgent().UpdateProfileFromObjectAsync(profile).get();
  }
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  platform::DebugOutputCapture debug;
  const auto before = platform::vpn::RecordedProfileOperations().size();

  service->AppStop();
  const auto records = platform::vpn::RecordedProfileOperations();
  std::vector<std::pair<ProfileOperation, hstring>> made;
  for (auto it = records.begin() + static_cast<std::ptrdiff_t>(before); it != records.end(); ++it) {
    made.emplace_back(it->operation, it->profileName);
  }
  EXPECT_EQ(made, (std::vector<std::pair<ProfileOperation, hstring>>{{ProfileOperation::GetProfiles, u""},
                                                                      {ProfileOperation::DisconnectProfile, u"first"},
                                                                      {ProfileOperation::DisconnectProfile, u"second"}}));
  const std::string text = debug.text();
  EXPECT_EQ(text.find("AppStop() Called\n"), 0u) << text;
  EXPECT_NE(text.find("Disconnecting Profile: first\nZNK Disconnect Successfully\nDisconnecting Profile: second\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(service->connectionState(), 0);
}

TEST_F(PluginEndToEnd, AnErrorLeavingAppStopOnTheWatchdogIsReportedAndTheWatchdogGoesOn) {
  StartServer();
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  platform::DebugOutputCapture debug;
  platform::vpn::InjectNextProfileError(ProfileOperation::GetProfiles, platform::E_FAIL, u"profile store offline");
  Vellicor::stopRequested.store(1);

  ASSERT_TRUE(WaitUntil([&] { return console.err().find("profile store offline") != std::string::npos; }));
  EXPECT_NE(console.err().find("Inactivity watchdog: stop failed: profile store offline\n"), std::string::npos)
      << console.err();
  EXPECT_TRUE(WaitUntil([&] {
    return debug.text().find("ZNK Watchdog stop failed: profile store offline\n") != std::string::npos;
  }));
  // The disconnect itself ran before the profile list failed.
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_TRUE(WaitUntil([&] { return server->Counters().disconnects_received == 1; }));
  // The process lives on, and so does the plug-in: the next connection works.
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  EXPECT_EQ(service->connectionState(), 2);
}

}  // namespace
}  // namespace e2e
