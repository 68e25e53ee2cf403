// A platform Disconnect that arrives while Connect is still establishing ends the attempt: no
// "Connected" after "Disconnected", nothing started, and a peer that was asked to authenticate us
// gets the disconnect signal from the tunnel's port once the attempt lets go of it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/PlatformError.h"
#include "platform/net/DatagramSocket.h"
#include "tests/plugin/e2e_fixture.h"
#include "tests/plugin/scripted_peer.h"

namespace e2e {
namespace {

using Bytes = ScriptedPeer::Bytes;
const Bytes kRegistrationAnswer{4, '{', '}'};  // accepted, no direct endpoint: the relay is tried
const Bytes kAuthAnswer{2};
constexpr std::uint8_t kRegistration = 4, kAuthRequest = 1, kDisconnectSignal = 7;

enum class DisconnectAt { BeforeRegistrationAnswer, BeforeAuthenticationAnswer, AfterConnectedBeforeStart };

TEST_F(PluginEndToEnd, ADisconnectDuringConnectEndsTheAttempt) {
  struct Case {
    const char* name;
    DisconnectAt at;
    std::vector<std::u16string> reports;  // from "Connecting" on
    bool peerTold;
  };
  const Case cases[] = {
      {"before the registration answer", DisconnectAt::BeforeRegistrationAnswer, {u"Connecting", u"Disconnected"}, false},
      {"before the authentication answer", DisconnectAt::BeforeAuthenticationAnswer, {u"Connecting", u"Disconnected"},
       true},
      {"after Connected, before the channel starts", DisconnectAt::AfterConnectedBeforeStart,
       {u"Connecting", u"Connected", u"Disconnected"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = std::make_shared<Vellicor::HVVPNService>(clock);
    const std::size_t reportsBefore = Reports().size();
    // As the platform would, from a thread of its own while Connect blocks in its establishment.
    auto disconnectNow = [this] { EXPECT_EQ(service->Disconnect(service->channel()), platform::S_OK); };
    ScriptedPeer peer([&](std::uint8_t code, int nth) -> std::vector<Bytes> {
      if (code == kRegistration) {
        if (c.at == DisconnectAt::BeforeRegistrationAnswer && nth == 1) disconnectNow();
        return {kRegistrationAnswer};
      }
      if (code == kAuthRequest) {
        if (c.at == DisconnectAt::BeforeAuthenticationAnswer && nth == 1) disconnectNow();
        return {kAuthAnswer};
      }
      return {};
    });
    // Pause 1 follows the registration, pause 2 the authentication (before the tunnel's socket).
    const int pausesBefore = clock->Pauses();
    if (c.at == DisconnectAt::AfterConnectedBeforeStart) {
      clock->OnPause([&](int pause) {
        if (pause == pausesBefore + 2) std::thread(disconnectNow).join();
      });
    }
    Settings settings;
    settings.port = platform::FromUtf8(std::to_string(peer.Port()));

    EXPECT_EQ(Connect(SettingsXml(settings)), platform::E_CANCELLED);
    clock->OnPause({});
    // Late answers (the peer answers after the Disconnect) change nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::u16string> reports;
    for (const auto& report : Reports()) reports.push_back(report.status);
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(reportsBefore));
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(service->connectionState(), 0);
    EXPECT_FALSE(channel->Record().started);
    EXPECT_TRUE(channel->Record().terminations.empty()) << "the Disconnect ended it, no failure";

    if (c.peerTold) {
      EXPECT_TRUE(WaitUntil([&] { return peer.Received(kDisconnectSignal) >= 1; }));
      for (const auto port : peer.SenderPorts(kDisconnectSignal)) EXPECT_EQ(port, 4550);
    } else {
      EXPECT_EQ(peer.Received(kAuthRequest), 0);
      EXPECT_FALSE(WaitUntil([&] { return peer.Received(kDisconnectSignal) > 0; }, std::chrono::milliseconds(200)));
    }
    auto socket = platform::net::DatagramSocket::Create();
    EXPECT_NO_THROW(socket->BindServiceNameAsync(u"4550").get()) << "port 4550 left bound";
    socket->Close();
  }
}

}  // namespace
}  // namespace e2e
