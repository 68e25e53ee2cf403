// The connect sequence and the tunnel's end, against the reference server over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "Vellicor/plugin/StatusLink.h"
#include "platform/foundation/PlatformError.h"
#include "platform/net/DatagramSocket.h"
#include "tests/plugin/e2e_fixture.h"

namespace e2e {
namespace {

using platform::hstring;

// The server offers a direct endpoint and answers on it, so the tunnel ends in state 2 with that
// endpoint's port as its peer, not the server's main port.
TEST_F(PluginEndToEnd, DirectPathStartsTheChannel) {
  StartServer();
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  EXPECT_EQ(service->connectionState(), 2);
  EXPECT_EQ(service->peer().port, *server->DirectPort());

  const auto reports = Reports();
  // Guards the indexing below. Only the first and the last report are fixed, so further ones in
  // between are allowed.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, u"Connecting");
  EXPECT_EQ(reports[0].mac, u"");  // a new object reports the identifier it held: none yet
  EXPECT_EQ(reports.back().status, u"Connected");
  EXPECT_EQ(reports.back().type, u"Direct");
  EXPECT_EQ(reports.back().mac, kMac);

  const auto record = channel->Record();
  ASSERT_TRUE(record.started);
  const auto& start = *record.start;
  EXPECT_EQ(start.clientIpv4Addresses, std::vector<hstring>{u"172.26.24.1"});
  ASSERT_EQ(start.ipv4InclusionRoutes.size(), 1u);
  EXPECT_EQ(start.ipv4InclusionRoutes[0].address, u"0.0.0.0");
  EXPECT_EQ(start.ipv4InclusionRoutes[0].prefixSize, 0);
  ASSERT_EQ(start.domainNames.size(), 1u);
  EXPECT_EQ(start.domainNames[0].name, u".");
  EXPECT_EQ(start.domainNames[0].dnsServers, (std::vector<hstring>{u"8.8.8.8", u"8.8.4.4"}));
  EXPECT_EQ(start.mtuSize, 1500u);
  EXPECT_EQ(start.maxFrameSize, 65535u);
  EXPECT_TRUE(record.terminations.empty());
}

TEST_F(PluginEndToEnd, SilentDirectPeerFallsBackToTheRelay) {
  // The direct endpoint takes datagrams without answering. The client has to give up on it and
  // authenticate through the server's main port, which is state 3.
  StartServer(/*silentDirect=*/true);
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  EXPECT_EQ(service->connectionState(), 3);
  EXPECT_EQ(service->peer().port, server->Port());
  EXPECT_EQ(Reports().back().type, u"Relay");
  // The server ignored at least 20 datagrams on the direct endpoint, so the client kept trying
  // there before it turned to the relay.
  EXPECT_GE(server->Counters().direct_ignored, 20u);
}

// In this mode the configured host is itself the peer, so no registration is sent. A literal
// address and a name that must be resolved have to lead to the same result.
TEST_F(PluginEndToEnd, DirectOnlyModeAuthenticatesWithTheServerItself) {
  StartServer();
  for (const std::u16string host : {u"127.0.0.1", u"localhost"}) {
    SCOPED_TRACE(platform::ToUtf8(host));
    Settings settings;
    settings.host = host;
    settings.direct = true;
    ASSERT_EQ(Connect(settings), platform::S_OK);
    EXPECT_EQ(service->connectionState(), 2);
    EXPECT_EQ(Reports().back().type, u"Direct");
    EXPECT_EQ(service->peer().port, server->Port());
    // Ends the tunnel so that the next host starts from a disconnected service.
    service->Disconnect(channel);
  }
  EXPECT_EQ(server->Counters().registrations, 0u);
}

TEST_F(PluginEndToEnd, NoRegistrationAnswerTimesOutAfterSixtySeconds) {
  // A peer that takes every datagram and never answers.
  auto silent = platform::net::DatagramSocket::Create();
  silent->BindServiceNameAsync(u"").get();
  Settings settings;
  settings.port = silent->Information().LocalPort();
  // Elapsed time is taken from the fixture's clock, which is also the service's clock, so the
  // limit is measured in the time the service sees.
  const auto started = clock->Monotonic();
  // Connect reports success although no tunnel came up. The failure is told to the platform
  // through the channel's termination message instead.
  ASSERT_EQ(Connect(SettingsXml(settings)), platform::S_OK);
  EXPECT_GE(clock->Monotonic() - started, std::chrono::seconds(60));
  EXPECT_EQ(channel->Record().terminations, std::vector<hstring>{u"Operation timed out"});
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_EQ(Reports().back().status, u"Disconnected");
}

TEST_F(PluginEndToEnd, StopRequestDuringRegistrationEndsTheAttempt) {
  auto silent = platform::net::DatagramSocket::Create();
  silent->BindServiceNameAsync(u"").get();
  Settings settings;
  settings.port = silent->Information().LocalPort();
  // Waits for the "Connecting" report before asking, so the request falls into the running attempt
  // and not ahead of it.
  std::thread stopper([&] {
    WaitForReport(u"Connecting");
    Vellicor::stopRequested.store(1);
  });
  const auto started = clock->Monotonic();
  ASSERT_EQ(Connect(SettingsXml(settings)), platform::S_OK);
  stopper.join();
  // Well under the 60 s an unanswered registration takes, which shows that the request ended the
  // attempt and not the time limit. The message is the same in both cases, so only the elapsed
  // time tells them apart.
  EXPECT_LT(clock->Monotonic() - started, std::chrono::seconds(30));
  EXPECT_EQ(channel->Record().terminations, std::vector<hstring>{u"Operation timed out"});
  // The request is used up. Left at 1, it would still be pending for the next connection.
  EXPECT_EQ(Vellicor::stopRequested.load(), 0);
  EXPECT_EQ(Reports().back().status, u"Disconnected");
}

TEST_F(PluginEndToEnd, StopRequestOnARunningTunnelDisconnectsAndSignalsThePeer) {
  StartServer();
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  Vellicor::stopRequested.store(1);
  ASSERT_TRUE(WaitForReport(u"Disconnected"));
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_EQ(Vellicor::stopRequested.load(), 0);
  // The report can be seen before the channel is stopped, so this has to be polled for.
  EXPECT_TRUE(WaitUntil([&] { return channel->Record().stopped; }));
  // The 20-byte signal comes from local port 4550, the tunnel's own port.
  EXPECT_TRUE(WaitUntil([&] { return server->Counters().disconnects_received == 1; }));
  // The client sent sealed traffic a moment ago, so the server ends the session once the probe it
  // sends goes unanswered: the stopped client is silent.
  EXPECT_TRUE(WaitUntil([&] { return !server->IsAuthenticated(ClientEndpoint()); }));
}

TEST_F(PluginEndToEnd, KeepAlivesAreEchoedUnchanged) {
  StartServer(false, std::chrono::milliseconds(20));
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  // The result is ignored because the check below fails with the actual count if the wait ran out.
  WaitUntil([&] { return server->Counters().keepalive_echoes_received >= 3; });
  const auto counters = server->Counters();
  EXPECT_GE(counters.keepalive_echoes_received, 3u);
  EXPECT_EQ(counters.keepalive_echo_mismatches, 0u);
  EXPECT_EQ(service->connectionState(), 2);  // the peer's keep-alives keep the tunnel open
}

TEST_F(PluginEndToEnd, SilentPeerIsDisconnectedForInactivity) {
  // An interval of 0 turns the server's keep-alives off, so nothing refreshes the client's
  // activity stamp and its own inactivity limit closes the tunnel.
  StartServer(false, std::chrono::milliseconds(0));
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  ASSERT_TRUE(WaitForReport(u"Disconnected"));
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_TRUE(WaitUntil([&] { return channel->Record().stopped; }));
}

TEST_F(PluginEndToEnd, PeerDisconnectSignalEndsTheTunnel) {
  StartServer();
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  ASSERT_TRUE(server->SendDisconnect(ClientEndpoint()));
  ASSERT_TRUE(WaitForReport(u"Disconnected"));
  EXPECT_EQ(service->connectionState(), 0);
  // The service also lets go of its channel, a step that may follow the report.
  EXPECT_TRUE(WaitUntil([&] { return service->channel() == nullptr; }));
  // The client answers with its own disconnect signal.
  EXPECT_TRUE(WaitUntil([&] { return server->Counters().disconnects_received == 1; }));
}

// The tunnel uses the fixed local port 4550, so a socket left open by the first connection would
// make the next one fail to bind.
TEST_F(PluginEndToEnd, PortIsFreeAgainAfterADisconnect) {
  StartServer();
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  ASSERT_EQ(service->Disconnect(channel), platform::S_OK);
  auto socket = platform::net::DatagramSocket::Create();
  EXPECT_NO_THROW(socket->BindServiceNameAsync(u"4550").get());
  // The probe must give the port back before the service needs it again.
  socket->Close();
  // A second connection on the same object works as the first.
  ASSERT_EQ(Connect(Settings{}), platform::S_OK);
  EXPECT_EQ(service->connectionState(), 2);
}

TEST_F(PluginEndToEnd, BadConfigurationsEndTheAttemptWithTheirOwnResult) {
  StartServer();
  struct Case {
    const char* name;
    std::u16string customField;
    platform::HRESULT result;
    // Separates two ways to fail: either Connect returns S_OK and the channel is terminated with a
    // message, or Connect returns the error and no termination is recorded.
    bool terminated;
  };
  Settings directOnlyAbc;
  directOnlyAbc.direct = true;
  directOnlyAbc.port = u"abc";
  // This case needs the real server's port, since the mask is not looked at until authentication
  // has succeeded. The empty second part of "255..0.0" is then no number.
  Settings badMask = WithServerPort(Settings{});
  badMask.route = u"10.0.0.0";
  badMask.routeSubnet = u"255..0.0";
  const Case cases[] = {
      {"not XML", u"<HVVPN-config><port>", platform::S_OK, true},
      {"another document element: nothing is read, no host", u"<config/>", platform::S_OK, true},
      {"port is no number (direct-only)", SettingsXml(directOnlyAbc), platform::E_INVALIDARG, false},
      {"mask is no number, after authentication", SettingsXml(badMask), platform::E_INVALIDARG, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps state left by one failure from hiding or causing the next.
    service = std::make_shared<Vellicor::HVVPNService>(clock);
    EXPECT_EQ(Connect(c.customField), c.result);
    EXPECT_EQ(channel->Record().terminations.empty(), !c.terminated);
    // Whatever the failure, the state is reset and the app sees "Disconnected", so it can start again.
    EXPECT_EQ(service->connectionState(), 0);
    EXPECT_EQ(Reports().back().status, u"Disconnected");
    auto socket = platform::net::DatagramSocket::Create();
    EXPECT_NO_THROW(socket->BindServiceNameAsync(u"4550").get()) << "port 4550 left bound";
  }
}

}  // namespace
}  // namespace e2e
