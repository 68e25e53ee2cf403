// The reference server over loopback, driven by a raw UDP client that speaks the protocol by hand.
#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "SealedClient.h"
#include "TestClient.h"
#include "Vellicor/protocol/Bodies.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Reassembly.h"
#include "Vellicor/protocol/RegistrationResponse.h"
#include "Vellicor/protocol/Sealing.h"
#include "linuxnet/IcmpEcho.h"
#include "platform/foundation/Console.h"
#include "server/DataPath.h"
#include "server/ReferenceServer.h"

namespace halvoro::server {
namespace {

using test::Datagram;
using test::TestClient;
using test::WaitUntil;
using Vellicor::Bytes;
using Vellicor::PacketCode;

// ClientKey() spells the same text as a UTF-16 literal. Change both together, or no client request
// opens on the server.
constexpr const char* kPassword = "correct horse battery staple";
// The batch test expects the first twelve characters of this value, df61ea1e1634, in the server's
// log lines.
const std::u16string kMacHash = u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0";

Bytes ClientKey() { return Vellicor::DeriveTunnelKey(u"correct horse battery staple"); }

// The key is a parameter so that a test can seal an otherwise correct request with a key the
// server does not share.
Bytes AuthRequest(const Bytes& key = ClientKey()) {
  return Vellicor::BuildSealedPacket(PacketCode::AuthRequest, Vellicor::ClientAuthRequest(kMacHash), key);
}

// An IPv4 ICMP echo request of `size` bytes from 172.26.24.1 to 10.0.0.9.
Bytes PingPacket(std::size_t size) {
  Bytes packet(size, 0x61);
  const Bytes header{0x45, 0, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size & 0xFF),
                     0, 1, 0, 0, 64, 1, 0, 0, 172, 26, 24, 1, 10, 0, 0, 9, 8, 0, 0, 0, 0, 42, 0, 1};
  std::copy(header.begin(), header.end(), packet.begin());
  const std::uint16_t ip = linuxnet::InternetChecksum(Vellicor::ByteView(packet).first(20));
  packet[10] = static_cast<std::uint8_t>(ip >> 8);
  packet[11] = static_cast<std::uint8_t>(ip);
  const std::uint16_t icmp = linuxnet::InternetChecksum(Vellicor::ByteView(packet).subspan(20));
  packet[22] = static_cast<std::uint8_t>(icmp >> 8);
  packet[23] = static_cast<std::uint8_t>(icmp);
  return packet;
}

class ReferenceServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::function<void(ServerConfig&)>& configure = {}) {
    ServerConfig config;
    // Runs before the fixed settings, so a test cannot change the address, port or password
    // through it. Port 0 lets the system pick a free port, which tests read back with Port().
    if (configure) configure(config);
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    // The server calls this from its own thread while the test reads the log, hence the lock.
    server = std::make_unique<ReferenceServer>(std::move(config), [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    });
    server->Start();
  }

  // Seals the whole IP packet first and splits the result afterwards, so a receiver needs all the
  // fragments before it can open anything. They share packetNumber, and a test that sends several
  // packets gives each its own.
  void SendData(std::uint16_t port, const Bytes& ipPacket, std::uint16_t packetNumber = 0) {
    const Bytes sealed = Vellicor::EncryptPayload(ipPacket, ClientKey());
    Vellicor::ForEachFragment(sealed, packetNumber, [&](Vellicor::ByteView d) { client.Send(port, d); });
  }

  // Receives data datagrams until one IP packet is complete, and opens it.
  Bytes ReceiveIpPacket() {
    // The table lives for one call, so fragments of a packet left incomplete do not carry over to
    // the next call. An empty result means that no datagram came or that one did not parse as a
    // fragment.
    Vellicor::ReassemblyTable table;
    for (;;) {
      const auto datagram = client.Receive();
      if (!datagram) return {};
      // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
      // returns void.
      EXPECT_EQ(datagram->bytes[0], 3);
      const auto fragment = Vellicor::ParseDataFragment(datagram->bytes);
      if (!fragment) return {};
      // A packet in one piece needs no table. Otherwise the table yields the sealed bytes only
      // when the last missing fragment is added.
      if (fragment->count == 1) return Vellicor::DecryptPayload(fragment->bytes, ClientKey());
      if (auto sealed = table.AddFragment(0, fragment->packetNumber, fragment->index, fragment->count, fragment->bytes)) {
        return Vellicor::DecryptPayload(*sealed, ClientKey());
      }
    }
  }

  // Takes the next datagram as the answer, so a test must first receive whatever else is due to
  // this client. The answer has to be the single byte 2, sent from the port the request went to. A
  // failed assertion here ends only this helper, not the calling test.
  void Authenticate(std::uint16_t port) {
    client.Send(port, AuthRequest());
    const auto answer = client.Receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->bytes, Bytes{2});
    ASSERT_EQ(answer->from.port, port);
  }

  std::string Log() {
    std::lock_guard lock(logMutex);
    std::string all;
    for (const auto& line : log) all += line + "\n";
    return all;
  }

  // One socket for the whole test. The server finds sessions by endpoint, so repeated requests
  // from this client concern the same session.
  TestClient client;
  std::mutex logMutex;
  std::vector<std::string> log;
  std::unique_ptr<ReferenceServer> server;  // last: it logs into the members above while it stops
};

TEST_F(ReferenceServerTest, RegistrationNamesTheDirectEndpoint) {
  // Setting the direct port turns the direct endpoint on, and 0 again means any free port. Left
  // unset, DirectPort() is empty, as the next test shows.
  StartServer([](ServerConfig& c) { c.directPort = 0; });
  ASSERT_TRUE(server->DirectPort());
  ASSERT_NE(*server->DirectPort(), server->Port());
  client.Send(server->Port(), Vellicor::BuildRegistrationPacket(kMacHash));
  const auto answer = client.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->from.port, server->Port());
  platform::ConsoleCapture console;
  const auto response = Vellicor::ReadRegistrationResponse(answer->bytes);
  EXPECT_TRUE(response.accepted);
  EXPECT_EQ(response.directAddress, u"127.0.0.1");
  EXPECT_EQ(response.directPort, *server->DirectPort());
  EXPECT_EQ(server->Counters().registrations, 1u);
  EXPECT_FALSE(server->IsAuthenticated(client.endpoint()));  // registered, not yet authenticated
}

TEST_F(ReferenceServerTest, RegistrationWithoutDirectEndpointIsAnEmptyObject) {
  StartServer();
  EXPECT_FALSE(server->DirectPort());
  client.Send(server->Port(), Vellicor::BuildRegistrationPacket(kMacHash));
  const auto answer = client.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, (Bytes{4, '{', '}'}));
}

TEST_F(ReferenceServerTest, AuthenticationIsAnsweredFromTheSocketItCameTo) {
  StartServer([](ServerConfig& c) { c.directPort = 0; });
  Authenticate(*server->DirectPort());
  EXPECT_TRUE(server->IsAuthenticated(client.endpoint()));
  Authenticate(server->Port());  // the relay fallback answers from the main port
  EXPECT_EQ(server->Counters().auth_ok, 2u);
  EXPECT_EQ(server->AuthenticatedClients(), std::vector<linuxnet::Endpoint>{client.endpoint()});
}

TEST_F(ReferenceServerTest, WrongPasswordIsDroppedAndLogged) {
  StartServer();
  client.Send(server->Port(), AuthRequest(Vellicor::DeriveTunnelKey(u"wrong")));
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().auth_failed == 1; }));
  // No answer was sent: the next datagram to arrive is the answer to a later registration.
  client.Send(server->Port(), Vellicor::BuildRegistrationPacket(kMacHash));
  const auto next = client.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes[0], 4);
  EXPECT_FALSE(server->IsAuthenticated(client.endpoint()));
  EXPECT_NE(Log().find("failed: Decryption failed"), std::string::npos);
}

TEST_F(ReferenceServerTest, SilentDirectEndpointNeverAnswers) {
  StartServer([](ServerConfig& c) { c.directPort = 0; c.silentDirect = true; });
  client.Send(*server->DirectPort(), AuthRequest());
  // Waiting for the counter proves that the server has already passed over the direct request
  // before the relay request goes out.
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().direct_ignored == 1; }));
  Authenticate(server->Port());  // the first datagram back is the relay's answer
  EXPECT_EQ(server->Counters().auth_ok, 1u);

  // The switch works while the server runs, and the client that already has a session through the
  // main port can authenticate on the direct one.
  server->SetDirectSilent(false);
  Authenticate(*server->DirectPort());
}

TEST_F(ReferenceServerTest, EchoModeAnswersPingsInsideTheTunnel) {
  StartServer([](ServerConfig& c) { c.echo = true; });
  std::vector<Bytes> delivered;
  std::mutex deliveredMutex;
  server->SetPacketHandler([&](const linuxnet::Endpoint&, Vellicor::ByteView packet) {
    std::lock_guard lock(deliveredMutex);
    delivered.emplace_back(packet.begin(), packet.end());
  });
  Authenticate(server->Port());
  std::uint16_t number = 0;
  for (const std::size_t size : {64u, 1400u}) {  // one fragment, then two
    const Bytes ping = PingPacket(size);
    SendData(server->Port(), ping, number++);
    const Bytes reply = ReceiveIpPacket();
    ASSERT_EQ(reply.size(), size);
    EXPECT_EQ(reply[20], 0);  // echo reply
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), (Bytes{10, 0, 0, 9}));
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), (Bytes{172, 26, 24, 1}));
    EXPECT_EQ(linuxnet::InternetChecksum(Vellicor::ByteView(reply).subspan(20)), 0);
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.end()), Bytes(ping.begin() + 24, ping.end()));
  }
  const ServerCounters counters = server->Counters();
  EXPECT_EQ(counters.data_packets_in, 2u);
  EXPECT_EQ(counters.echo_replies, 2u);
  EXPECT_EQ(counters.data_packets_out, 2u);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(deliveredMutex);
    return delivered.size() == 2;
  }));
  std::lock_guard lock(deliveredMutex);
  EXPECT_EQ(delivered[1], PingPacket(1400));
}

TEST_F(ReferenceServerTest, DataThatDoesNotOpenIsCountedNotAnswered) {
  StartServer([](ServerConfig& c) { c.echo = true; });
  Authenticate(server->Port());
  // The client has a session here, so the packet gets as far as decryption and fails there. It
  // counts under data_failures, whereas data without a session counts under dropped in the next
  // test.
  Bytes forged = Vellicor::EncryptPayload(PingPacket(64), Vellicor::DeriveTunnelKey(u"other"));
  Vellicor::ForEachFragment(forged, 1, [&](Vellicor::ByteView d) { client.Send(server->Port(), d); });
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().data_failures == 1; }));
  EXPECT_EQ(server->Counters().echo_replies, 0u);
}

// A link that duplicates datagrams: each packet reaches the network once, however its copies
// arrive; a damaged copy ahead of the genuine packet does not open and gets nothing dropped.
TEST_F(ReferenceServerTest, APacketThatArrivesTwiceIsForwardedOnce) {
  StartServer([](ServerConfig& c) { c.echo = true; });
  std::atomic<std::size_t> delivered{0};
  server->SetPacketHandler([&](const linuxnet::Endpoint&, Vellicor::ByteView) { ++delivered; });
  Authenticate(server->Port());
  struct Case {
    const char* name;
    std::size_t size;        // of the ping: one fragment or two
    bool damagedCopyFirst;   // a copy with a flipped bit goes ahead of the genuine datagrams
  };
  const Case cases[] = {{"one fragment", 64, false}, {"two fragments", 1400, false},
                        {"one fragment, a damaged copy first", 64, true}, {"two fragments, a damaged copy first", 1400, true}};
  std::uint16_t number = 0;
  std::size_t packets = 0, failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sealed = Vellicor::EncryptPayload(PingPacket(c.size), ClientKey());
    std::vector<Bytes> datagrams;
    Vellicor::ForEachFragment(sealed, number++, [&](Vellicor::ByteView d) { datagrams.emplace_back(d.begin(), d.end()); });
    if (c.damagedCopyFirst) {
      Bytes damaged = sealed;
      damaged.back() ^= 0x01;
      Vellicor::ForEachFragment(damaged, static_cast<std::uint16_t>(number - 1),
                                [&](Vellicor::ByteView d) { client.Send(server->Port(), d); });
      ++failures;
      ASSERT_TRUE(WaitUntil([&] { return server->Counters().data_failures == failures; }));
    }
    for (int copy = 0; copy < 2; ++copy) {
      for (const Bytes& d : datagrams) client.Send(server->Port(), d);
    }
    ++packets;
    EXPECT_EQ(ReceiveIpPacket().size(), c.size);
    ASSERT_TRUE(WaitUntil([&] { return server->Counters().data_duplicates == packets; }));
    EXPECT_EQ(server->Counters().data_packets_in, packets);
    // The handler runs once the echo reply is out: wait for it (an extra delivery of the
    // duplicate would show in the next case's count or the last one).
    EXPECT_TRUE(WaitUntil([&] { return delivered.load() >= packets; }));
    EXPECT_EQ(delivered.load(), packets);
  }
  EXPECT_EQ(server->Counters().echo_replies, packets);
}

TEST_F(ReferenceServerTest, DataFromAnUnauthenticatedClientIsDropped) {
  StartServer([](ServerConfig& c) { c.echo = true; });
  SendData(server->Port(), PingPacket(64));
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().dropped == 1; }));
  EXPECT_EQ(server->Counters().data_packets_in, 0u);
}

// A client whose session lives on no longer (the server restarted, or a load balancer moved its
// flow here from an instance that failed) is told to start again, from the socket its data came
// to; only data that opens with the key, in one fragment, from an endpoint with no session at all.
TEST_F(ReferenceServerTest, DataWithoutASessionIsAnsweredWithADisconnectSignal) {
  StartServer([](ServerConfig& c) { c.directPort = 0; });
  const std::uint16_t direct = *server->DirectPort();
  SendData(direct, PingPacket(64));
  const auto signal = client.Receive();
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->bytes, Vellicor::BuildDisconnectPacket());
  EXPECT_EQ(signal->from.port, direct);
  EXPECT_EQ(server->Counters().start_again_sent, 1u);
  EXPECT_EQ(server->Counters().data_packets_in, 0u);

  // Not for data sealed with another key, nor for a packet of two fragments (it cannot be opened
  // without a session's reassembly).
  const Bytes forged = Vellicor::EncryptPayload(PingPacket(64), Vellicor::DeriveTunnelKey(u"other"));
  Vellicor::ForEachFragment(forged, 1, [&](Vellicor::ByteView d) { client.Send(server->Port(), d); });
  SendData(server->Port(), PingPacket(1400), 2);
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().dropped == 4; }));
  // Nor while the endpoint's registration is pending (the client is connecting).
  client.Send(server->Port(), Vellicor::BuildRegistrationPacket(kMacHash));
  ASSERT_TRUE(client.Receive());
  SendData(server->Port(), PingPacket(64), 3);
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().dropped == 5; }));
  EXPECT_EQ(server->Counters().start_again_sent, 1u);
  EXPECT_FALSE(client.Receive(std::chrono::milliseconds(200)));

  // Once authenticated, data is taken as usual.
  Authenticate(server->Port());
  SendData(server->Port(), PingPacket(64), 4);
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().data_packets_in == 1; }));
  EXPECT_EQ(server->Counters().start_again_sent, 1u);
}

// The signals are limited to kStartAgainPerSecond a second, whatever replays of a real client's
// datagram arrive.
TEST_F(ReferenceServerTest, StartAgainSignalsAreLimited) {
  StartServer();
  constexpr unsigned kSent = 250;
  const auto started = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < kSent; ++i) SendData(server->Port(), PingPacket(64), static_cast<std::uint16_t>(i));
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().dropped == kSent; }));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::uint64_t signals = server->Counters().start_again_sent;
  EXPECT_GE(signals, std::uint64_t{DataPath::kStartAgainPerSecond});
  // One window per second begun while they arrived.
  EXPECT_LE(signals, DataPath::kStartAgainPerSecond * (static_cast<std::uint64_t>(seconds.count()) + 1));
}

TEST_F(ReferenceServerTest, KeepAlivesFollowTheInterval) {
  // The client never echoes in this test, and the server must keep sending regardless. After the
  // authentication answer, keep-alives are the only datagrams due, so the loop accepts nothing
  // else.
  StartServer([](ServerConfig& c) { c.keepAliveInterval = std::chrono::milliseconds(5); });
  Authenticate(server->Port());
  std::vector<Bytes> keepAlives;
  while (keepAlives.size() < 3) {
    const auto datagram = client.Receive();
    ASSERT_TRUE(datagram);
    ASSERT_EQ(datagram->bytes[0], 6);
    ASSERT_EQ(datagram->from.port, server->Port());
    keepAlives.push_back(datagram->bytes);
  }
  // Each carries the next sequence number, so every one differs from the one before.
  EXPECT_EQ(keepAlives[0], (Bytes{6, 'H', 'V', 'K', 'A', 0, 0, 0, 0, 0, 0, 0, 1}));
  // The sequence number fills the last eight bytes with the lowest byte at the end, so the third
  // keep-alive ends in 3.
  EXPECT_EQ(keepAlives[2].back(), 3);
  EXPECT_GE(server->Counters().keepalives_sent, 3u);
}

TEST_F(ReferenceServerTest, KeepAliveEchoByteForByte) {
  StartServer();  // no timer: keep-alives only on request
  Authenticate(server->Port());
  ASSERT_TRUE(server->SendKeepAlive(client.endpoint()));
  const auto keepAlive = client.Receive();
  ASSERT_TRUE(keepAlive);
  ASSERT_EQ(keepAlive->bytes[0], 6);
  client.Send(server->Port(), keepAlive->bytes);
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().keepalive_echoes_received == 1; }));
  EXPECT_EQ(server->Counters().keepalive_echo_mismatches, 0u);

  // One flipped bit must be enough for a mismatch. The altered datagram still counts as an echo
  // received, so the totals end at two echoes and one mismatch.
  Bytes altered = keepAlive->bytes;
  altered.back() ^= 1;
  client.Send(server->Port(), altered);
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().keepalive_echoes_received == 2; }));
  EXPECT_EQ(server->Counters().keepalive_echo_mismatches, 1u);
}

TEST_F(ReferenceServerTest, ClientDisconnectSignalEndsTheSession) {
  StartServer();
  Authenticate(server->Port());
  client.Send(server->Port(), Vellicor::BuildDisconnectPacket());
  // The signal is counted before the session ends, so the end needs a wait of its own below.
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().disconnects_received == 1; }));
  // It sent sealed traffic a moment ago, so the server probes it first; a stopped client stays silent.
  EXPECT_TRUE(WaitUntil([&] { return !server->IsAuthenticated(client.endpoint()); }));
  EXPECT_FALSE(server->SendKeepAlive(client.endpoint()));
}

TEST_F(ReferenceServerTest, ServerSendsItsOwnDisconnectSignal) {
  StartServer([](ServerConfig& c) { c.directPort = 0; });
  Authenticate(*server->DirectPort());
  ASSERT_TRUE(server->SendDisconnect(client.endpoint()));
  const auto signal = client.Receive();
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->bytes, Vellicor::BuildDisconnectPacket());
  EXPECT_EQ(signal->from.port, *server->DirectPort());  // from the socket the session lives on
  // No wait is needed: when the server itself disconnects, the session is gone by the time
  // SendDisconnect returns. The second call then finds no session, returns false and leaves the
  // counter at 1.
  EXPECT_FALSE(server->IsAuthenticated(client.endpoint()));
  EXPECT_FALSE(server->SendDisconnect(client.endpoint()));
  EXPECT_EQ(server->Counters().disconnects_sent, 1u);
}

TEST_F(ReferenceServerTest, ServerSendsDataToAnAuthenticatedClient) {
  StartServer();
  // Without a session nothing is sent and the call returns false, so the packet read at the end
  // can only be the later one.
  EXPECT_FALSE(server->SendData(client.endpoint(), PingPacket(64)));
  Authenticate(server->Port());
  ASSERT_TRUE(server->SendData(client.endpoint(), PingPacket(1400)));
  EXPECT_EQ(ReceiveIpPacket(), PingPacket(1400));
}

TEST_F(ReferenceServerTest, InvalidDatagramsAreDroppedAndTheServerGoesOn) {
  StartServer();
  // An empty datagram is legal in UDP and reads as zero bytes, which must not be taken for a
  // closed connection. Each of these five fails for a different reason and adds one to the same
  // counter.
  client.Send(server->Port(), Bytes{});
  client.Send(server->Port(), Bytes{0, 1, 2});
  client.Send(server->Port(), Bytes{5});
  client.Send(server->Port(), Bytes{4, '{', '}'});  // registration without "InitiateConnection"
  client.Send(server->Port(), Bytes{2});            // an AuthResponse from a client
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().dropped == 5; }));
  Authenticate(server->Port());
  const std::string log = Log();
  EXPECT_NE(log.find("Datagram is empty."), std::string::npos);
  EXPECT_NE(log.find("Invalid packet code: 5"), std::string::npos);
}

TEST_F(ReferenceServerTest, RegistrationStartsANewConnection) {
  StartServer();
  Authenticate(server->Port());
  client.Send(server->Port(), Vellicor::BuildRegistrationPacket(kMacHash));
  ASSERT_TRUE(client.Receive());
  // The old connection's session goes once its client stays silent (a new one authenticates).
  EXPECT_TRUE(WaitUntil([&] { return !server->IsAuthenticated(client.endpoint()); }));
}

TEST_F(ReferenceServerTest, SessionLimitHoldsFurtherClientsOff) {
  StartServer([](ServerConfig& c) { c.maxSessions = 1; });
  Authenticate(server->Port());
  TestClient second;
  second.Send(server->Port(), AuthRequest());
  // The key is right, so only the limit keeps this client out. The session that already fills the
  // one place must survive the attempt.
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().sessions_refused == 1; }));
  EXPECT_FALSE(server->IsAuthenticated(second.endpoint()));
  EXPECT_TRUE(server->IsAuthenticated(client.endpoint()));
}

TEST_F(ReferenceServerTest, LogNeverCarriesThePassword) {
  // The settings and requests below lead through many logging paths: registration, both outcomes
  // of authentication, data, echo and stop.
  StartServer([](ServerConfig& c) {
    c.directPort = 0;
    c.keepAliveInterval = std::chrono::milliseconds(1);
    c.echo = true;
  });
  client.Send(server->Port(), Vellicor::BuildRegistrationPacket(kMacHash));
  // This answer must be taken off the socket first, or Authenticate() would read it in place of
  // its own.
  ASSERT_TRUE(client.Receive());
  Authenticate(*server->DirectPort());
  client.Send(server->Port(), AuthRequest(Vellicor::DeriveTunnelKey(u"wrong")));
  SendData(*server->DirectPort(), PingPacket(64));
  // Counters are used because keep-alives sent every millisecond mix with the echo reply on the
  // client's socket. A failed request from the same endpoint does not end its session, so the ping
  // is still answered.
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().echo_replies == 1 && server->Counters().auth_failed == 1; }));
  // Stopping first brings the last event into the log before it is read.
  server->Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("listening on 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("authenticated (direct"), std::string::npos);
  EXPECT_NE(log.find("stopped"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  // A single word of the password is searched for as well, so that a partly printed password is
  // also caught.
  EXPECT_EQ(log.find("horse"), std::string::npos);
}

// Datagrams that queue while the I/O thread is busy are read and handled as one batch: two clients'
// requests mixed with malformed datagrams are each answered to the right client, in order, and the
// events come in arrival order, with their usual texts.
TEST_F(ReferenceServerTest, ABatchMixingTwoClientsAndMalformedDatagramsIsHandledInOrder) {
  // The event log holds the I/O thread at the first registration until the test lets it go.
  struct Gate {
    // Guards both flags. Since the state is kept in flags, a notification sent before the other
    // side waits is not lost.
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the I/O thread once it stands at the gate, and never cleared, so the gate stops it
    // only once.
    bool held = false;
    bool open = false;
    void Open() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  // Shared, because the log callback belongs to the server, a fixture member that outlives the
  // locals of this test.
  const auto gate = std::make_shared<Gate>();
  struct OpenOnExit {
    // Opens the gate on every way out, including a failed assertion. Otherwise the I/O thread
    // would stay in the callback and the server could not finish stopping.
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->Open(); }
  } openOnExit{gate};
  ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  config.password = kPassword;
  config.echo = true;
  server = std::make_unique<ReferenceServer>(std::move(config), [this, gate](const std::string& line) {
    {
      // The inner scope releases the log before the wait at the gate, so the test can read the log
      // while the I/O thread is held.
      std::lock_guard lock(logMutex);
      log.push_back(line);
    }
    // True for lines that do not start with this text, so only a registration can stop the thread.
    // The second client's registration passes too, because held is already set by then.
    if (line.rfind("registration from", 0) != 0) return;
    std::unique_lock lock(gate->mutex);
    if (gate->held) return;
    gate->held = true;
    gate->changed.notify_all();
    // The wait releases the mutex, which lets the test see held and later call Open().
    gate->changed.wait(lock, [&] { return gate->open; });
  });
  server->Start();
  const std::uint16_t port = server->Port();
  test::SealedClient a;
  test::SealedClient b;
  a.SendRaw(port, Vellicor::BuildRegistrationPacket(kMacHash));
  {
    // Once the thread is known to be held, everything sent afterwards queues in the server's
    // socket. The scope must end before Open(), which locks the same mutex.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->held; }));
  }
  const auto registered = a.ReceiveRaw();  // answers go out before the events are logged
  ASSERT_TRUE(registered && registered->bytes[0] == 4);

  // Nine datagrams in the order the expected log follows. The two fragments of the large ping make
  // one event, so they lead to eight lines after the first registration's.
  b.SendRaw(port, Vellicor::BuildRegistrationPacket(kMacHash));
  a.SendAuthRequest(port);
  a.SendRaw(port, Bytes{5});
  b.SendAuthRequest(port);
  a.SendRaw(port, Bytes{});
  a.SendIp(port, PingPacket(64));
  b.SendIp(port, PingPacket(1400));  // two fragments
  b.SendRaw(port, Bytes{2});
  gate->Open();

  // Each client reads its own socket, so an answer sent to the wrong one would show up here. The
  // three invalid datagrams get no answer and must not disturb the order of the others.
  const auto aAuth = a.ReceiveRaw();
  ASSERT_TRUE(aAuth);
  EXPECT_EQ(aAuth->bytes, Bytes{2});
  // A missing packet becomes an empty one, so the check fails with size 0 instead of reading an
  // empty optional.
  EXPECT_EQ(a.ReceiveIp().value_or(Bytes{}).size(), 64u);
  const auto bRegistered = b.ReceiveRaw();
  ASSERT_TRUE(bRegistered);
  EXPECT_EQ(bRegistered->bytes, (Bytes{4, '{', '}'}));
  const auto bAuth = b.ReceiveRaw();
  ASSERT_TRUE(bAuth);
  EXPECT_EQ(bAuth->bytes, Bytes{2});
  const auto bReply = b.ReceiveIp();
  ASSERT_TRUE(bReply);
  EXPECT_EQ(bReply->size(), 1400u);
  EXPECT_EQ((*bReply)[20], 0);  // echo reply

  // The system picks the client ports, so the expected texts can only be put together at run time.
  const std::string ta = a.endpoint().ToString();
  const std::string tb = b.endpoint().ToString();
  const std::vector<std::string> expected = {
      "registration from " + ta + " (client df61ea1e1634...), no direct endpoint",
      "registration from " + tb + " (client df61ea1e1634...), no direct endpoint",
      "client " + ta + " authenticated (relay, client df61ea1e1634...)",
      "dropped datagram from " + ta + ": Invalid packet code: 5",
      "client " + tb + " authenticated (relay, client df61ea1e1634...)",
      "dropped datagram from " + ta + ": Datagram is empty.",
      "echo reply to " + ta + " (64 bytes)",
      "echo reply to " + tb + " (1400 bytes)",
      "dropped unexpected AuthResponse from " + tb,
  };
  // One line logged at start comes before the first registration. With nine expected lines the log
  // must therefore hold at least ten, and the comparison skips entry 0.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(logMutex);
    return log.size() >= expected.size() + 1;
  }));
  {
    std::lock_guard lock(logMutex);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 1 + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
  }
  const ServerCounters counters = server->Counters();
  EXPECT_EQ(counters.registrations, 2u);
  EXPECT_EQ(counters.auth_ok, 2u);
  EXPECT_EQ(counters.echo_replies, 2u);
  // The unknown code 5, the empty datagram and the AuthResponse sent by a client.
  EXPECT_EQ(counters.dropped, 3u);
}

TEST_F(ReferenceServerTest, PortsAreExclusiveAndStopIsIdempotent) {
  StartServer();
  ServerConfig clash;
  // Takes the port the first server already holds, so binding must fail at Start() rather than
  // share the port.
  clash.port = server->Port();
  clash.password = "x";
  ReferenceServer second(std::move(clash));
  EXPECT_THROW(second.Start(), std::system_error);
  server->Stop();
  // The second call finds the server already stopped and must return without harm. Sending stays
  // callable afterwards and reports false.
  server->Stop();
  EXPECT_FALSE(server->SendKeepAlive(client.endpoint()));
}

}  // namespace
}  // namespace halvoro::server
