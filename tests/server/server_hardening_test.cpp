// The server against hostile senders: registration floods from forged sources, replayed
// authentication, unfinished fragments from many sessions, forged clear-text ends of a live
// session, junk that would flood the log, and peer bytes that would forge log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "SealedClient.h"
#include "TestClient.h"
#include "Vellicor/protocol/Bodies.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Sealing.h"
#include "server/EventText.h"
#include "server/ReferenceServer.h"
#include "server/ServerMessages.h"

namespace halvoro::server {
namespace {

using test::SealedClient;
using test::TestClient;
using test::WaitUntil;
using Vellicor::Bytes;
using Vellicor::PacketCode;
using std::chrono::milliseconds;

const std::u16string kHardeningMacHash = u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0";

Bytes Key() { return Vellicor::DeriveTunnelKey(u"correct horse battery staple"); }

// Each call seals with a fresh random nonce, as a real client does.
Bytes FreshAuthRequest() {
  return Vellicor::BuildSealedPacket(PacketCode::AuthRequest, Vellicor::ClientAuthRequest(kHardeningMacHash), Key());
}

// Endpoints the tests make up stay on loopback, in 127.2.0.0/16, where no socket of this machine
// is bound (the server's answers to them go nowhere), on ports below the ephemeral range.
linuxnet::Endpoint Made(std::uint32_t host, std::uint16_t port) { return linuxnet::Endpoint{0x7F020000u | (host & 0xFFFFu), port}; }

// A forged source: any address of that range, the discard port.
linuxnet::Endpoint Forged(std::mt19937& random) { return Made(random(), 9); }

class ServerHardeningTest : public ::testing::Test {
 protected:
  void StartServer(const std::function<void(ServerConfig&)>& configure = {}) {
    ServerConfig config;
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.password = test::kTunnelPassword;
    if (configure) configure(config);
    server = std::make_unique<ReferenceServer>(std::move(config), [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    });
    server->Start();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex);
    return log;
  }

  // One sealed data datagram of a packet in one fragment from `from`.
  void SendData(const linuxnet::Endpoint& from, std::uint16_t packetNumber) {
    const Bytes sealed = Vellicor::EncryptPayload(Bytes(60, 0x45), Key());
    Vellicor::ForEachFragment(sealed, packetNumber, [&](Vellicor::ByteView d) { server->Receive(from, d); });
  }

  std::mutex logMutex;
  std::vector<std::string> log;
  std::unique_ptr<ReferenceServer> server;
};

TEST_F(ServerHardeningTest, ARegistrationFloodFromForgedSourcesLocksNobodyOut) {
  StartServer([](ServerConfig& c) {
    c.maxSessions = 16;
    c.maxPendingSessions = 1024;
  });
  std::mt19937 random(7);
  const Bytes registration = Vellicor::BuildRegistrationPacket(kHardeningMacHash);
  SealedClient client;
  for (int i = 0; i < 10000; ++i) server->Receive(Forged(random), registration);
  client.SendRaw(server->Port(), registration);
  ASSERT_TRUE(client.ReceiveRaw());
  // Another burst between the client's registration and its authentication.
  for (int i = 0; i < 500; ++i) server->Receive(Forged(random), registration);
  EXPECT_TRUE(client.Authenticate(server->Port()));
  EXPECT_LE(server->SessionCount(), 1024u + 1u);
  EXPECT_GE(server->Counters().pending_evicted, 10000u - 1024u);
}

TEST_F(ServerHardeningTest, AReplayedAuthenticationAuthenticatesNothing) {
  StartServer();
  const Bytes captured = FreshAuthRequest();
  const linuxnet::Endpoint first = Made(1, 1100);
  server->Receive(first, captured);
  ASSERT_TRUE(server->IsAuthenticated(first));
  for (std::uint16_t port = 1101; port <= 1360; ++port) server->Receive(Made(1, port), captured);
  server->Receive(Made(2, 1100), captured);
  EXPECT_EQ(server->AuthenticatedClients().size(), 1u);
  EXPECT_EQ(server->Counters().auth_replayed, 261u);
  EXPECT_EQ(server->Counters().auth_ok, 1u);
  // The same request again from its own endpoint (its answer was lost) is answered, nothing more.
  server->Receive(first, captured);
  EXPECT_TRUE(server->IsAuthenticated(first));
  EXPECT_EQ(server->Counters().auth_replayed, 261u);
  // A fresh request from a new endpoint authenticates as always.
  server->Receive(Made(1, 1400), FreshAuthRequest());
  EXPECT_EQ(server->AuthenticatedClients().size(), 2u);
}

TEST_F(ServerHardeningTest, UnfinishedFragmentsOfManySessionsStayWithinTheBudget) {
  constexpr std::size_t kTotal = 512 * 1024;
  constexpr int kSessions = 40;
  StartServer([&](ServerConfig& c) {
    c.totalReassemblyBytes = kTotal;
    c.sessionReassemblyBytes = 256 * 1024;
  });
  const Bytes fragmentBody(1300, 0xAB);
  for (int s = 0; s < kSessions; ++s) {
    const linuxnet::Endpoint from = Made(3, static_cast<std::uint16_t>(1100 + s));
    server->Receive(from, FreshAuthRequest());
    ASSERT_TRUE(server->IsAuthenticated(from));
    // First fragments of two-fragment packets whose second never comes.
    for (std::uint16_t number = 0; number < 400; ++number) {
      Bytes datagram(5 + fragmentBody.size());
      datagram[0] = 3;  // data; then the packet number, index 0, count 2
      datagram[1] = static_cast<std::uint8_t>(number >> 8);
      datagram[2] = static_cast<std::uint8_t>(number);
      datagram[4] = 2;
      std::copy(fragmentBody.begin(), fragmentBody.end(), datagram.begin() + 5);
      server->Receive(from, datagram);
    }
  }
  EXPECT_LE(server->UnfinishedPacketBytes(), kTotal + kSessions * DataPath::kReassemblyFairShare);
  EXPECT_GT(server->Counters().reassembly_refused, 0u);
  // A session that holds nothing still gets its two-fragment packets through.
  const linuxnet::Endpoint fresh = Made(4, 1100);
  server->Receive(fresh, FreshAuthRequest());
  const Bytes sealed = Vellicor::EncryptPayload(Bytes(2000, 0x45), Key());
  const auto before = server->Counters().data_packets_in;
  Vellicor::ForEachFragment(sealed, 9, [&](Vellicor::ByteView d) { server->Receive(fresh, d); });
  EXPECT_EQ(server->Counters().data_packets_in, before + 1);
}

TEST_F(ServerHardeningTest, AClearTextEndOfALiveSessionNeedsTheClientsSilence) {
  struct Case {
    const char* name;
    bool registration;   // else a disconnect signal
    bool recentTraffic;  // sealed data just before the request
    bool clientAnswers;  // the client echoes the probe
    bool sessionLives;
  };
  const Case cases[] = {
      {"disconnect, idle session: ends at once", false, false, false, false},
      {"disconnect, live session, client silent: ends after the wait", false, true, false, false},
      {"disconnect, live session, client answers: kept", false, true, true, true},
      {"registration, live session, client answers: kept", true, true, true, true},
      {"registration, live session, client silent: replaced", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer([](ServerConfig& config) {
      config.clearTextGrace = milliseconds(60000);
      config.endConfirmWait = milliseconds(300);
    });
    const linuxnet::Endpoint client = Made(5, 1100);
    server->Receive(client, FreshAuthRequest());
    ASSERT_TRUE(server->IsAuthenticated(client));
    if (!c.recentTraffic) {
      // Sealed traffic older than the grace: a server with no grace at all stands for it.
      server->Stop();
      StartServer([](ServerConfig& config) { config.clearTextGrace = milliseconds(0); });
      server->Receive(client, FreshAuthRequest());
    } else {
      SendData(client, 1);
    }
    const Bytes request =
        c.registration ? Vellicor::BuildRegistrationPacket(kHardeningMacHash) : Vellicor::BuildDisconnectPacket();
    server->Receive(client, request);
    if (c.clientAnswers) {
      ASSERT_TRUE(server->IsAuthenticated(client));
      server->Receive(client, BuildKeepAlive(1));  // the echo of the probe, the first keep-alive
      EXPECT_EQ(server->Counters().clear_text_ends_refused, 1u);
    }
    if (c.sessionLives) {
      std::this_thread::sleep_for(milliseconds(600));
      EXPECT_TRUE(server->IsAuthenticated(client));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return !server->IsAuthenticated(client); }, milliseconds(3000)));
    }
    server->Stop();
  }
}

TEST_F(ServerHardeningTest, JunkIsCountedNotLoggedLineByLine) {
  StartServer([](ServerConfig& c) { c.perDatagramLinesPerSecond = 20; });
  std::mt19937 random(3);
  for (int i = 0; i < 50000; ++i) server->Receive(Forged(random), Bytes{static_cast<std::uint8_t>(9 + i % 200), 1, 2});
  EXPECT_EQ(server->Counters().dropped, 50000u);
  EXPECT_LE(Log().size(), 2u + 40u);  // the start line, at most two seconds' worth, summaries
  EXPECT_GE(server->Counters().log_lines_suppressed, 50000u - 40u);
}

TEST_F(ServerHardeningTest, PeerBytesCannotForgeLogLines) {
  StartServer();
  const std::u16string hostile = u"abc\n2026-01-01 client 10.0.0.1 authenticated\x1b[2J";
  server->Receive(Made(6, 1100), Vellicor::BuildRegistrationPacket(hostile));
  bool seen = false;
  for (const std::string& line : Log()) {
    for (const char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
    seen = seen || line.find("registration from 127.2.0.6:1100") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

TEST(EscapeForLog, LeavesPrintableAsciiAndEscapesEverythingElse) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text: 1.2.3.4:5", "plain text: 1.2.3.4:5"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \x7f", "caf\\xc3\\xa9 \\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out);
}

TEST(LogLimiter, PassesTheLimitPerSecondAndReportsTheRestOnce) {
  LogLimiter limiter(2);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(limiter.Admit(t0).pass);
  EXPECT_TRUE(limiter.Admit(t0).pass);
  EXPECT_FALSE(limiter.Admit(t0).pass);
  EXPECT_FALSE(limiter.Admit(t0 + milliseconds(500)).pass);
  EXPECT_EQ(limiter.TakeSuppressed(t0 + milliseconds(900)), std::nullopt);
  const auto next = limiter.Admit(t0 + milliseconds(1000));
  EXPECT_TRUE(next.pass);
  EXPECT_EQ(next.suppressedBefore, 2u);
  EXPECT_TRUE(limiter.Admit(t0 + milliseconds(1001)).pass);
  EXPECT_FALSE(limiter.Admit(t0 + milliseconds(1002)).pass);
  EXPECT_EQ(limiter.TakeSuppressed(t0 + milliseconds(2500)), 1u);
  EXPECT_EQ(limiter.TakeSuppressed(t0 + milliseconds(2600)), std::nullopt);
}

TEST_F(ServerHardeningTest, StopSendsEveryClientTheDisconnectSignal) {
  StartServer();
  SealedClient first, second;
  ASSERT_TRUE(first.Authenticate(server->Port()));
  ASSERT_TRUE(second.Authenticate(server->Port()));
  server->Stop();
  for (const SealedClient* client : {&first, &second}) {
    const auto signal = client->ReceiveRaw();
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->bytes, Vellicor::BuildDisconnectPacket());
  }
  EXPECT_EQ(server->Counters().disconnects_sent, 2u);
}

}  // namespace
}  // namespace halvoro::server
