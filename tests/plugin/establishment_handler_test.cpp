// What the establishment's socket handlers record for each kind of datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Vellicor/plugin/Establishment.h"
#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/plugin/StatusLink.h"
#include "platform/foundation/Console.h"

using namespace Vellicor;

namespace {

// Fills the whole vector with the code, then overwrites everything after the first byte with the
// body. Datagram(2) is the single byte 2; Datagram(4, "{}") is 4 followed by the two braces.
std::vector<std::uint8_t> Datagram(std::uint8_t code, const std::string& body = "") {
  std::vector<std::uint8_t> bytes(body.size() + 1, code);
  std::copy(body.begin(), body.end(), bytes.begin() + 1);
  return bytes;
}

struct Report {
  std::u16string status, mac, type;
};

class EstablishmentHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports are appended without a lock, so a test that runs the handler on another thread must
    // join it before reading them.
    SetStatusCallback([this](auto status, auto mac, auto type) { reports.push_back({status, mac, type}); });
  }
  void TearDown() override { SetStatusCallback({}); }

  // Uses whatever service points to at the time of the call, so tests can swap in a new one
  // between cases.
  void Handle(EstablishmentPhase phase, const std::vector<std::uint8_t>& datagram, const std::u16string& from,
              std::uint16_t port) {
    HandleEstablishmentDatagram(*service, phase, datagram, from, port);
  }

  std::shared_ptr<HVVPNService> service = std::make_shared<HVVPNService>();
  std::vector<Report> reports;
  platform::ConsoleCapture console;
};

TEST_F(EstablishmentHandlerTest, RegistrationAnswerWithDirectEndpointRegisters) {
  Handle(EstablishmentPhase::Registration,
         Datagram(4, R"({"DirectAttempt":{"HV_IP":"10.1.2.3","HV_Port":4600}})"), u"127.0.0.1", 4551);
  EXPECT_EQ(service->connectionState(), 1);
  EXPECT_EQ(service->direct(), (Endpoint{u"10.1.2.3", 4600}));
  EXPECT_TRUE(service->directEndpointUsable());
  // Size 54 is the code byte plus the 53 characters of JSON.
  EXPECT_EQ(console.out(), "Received datagram of size 54\nReceived IP: 10.1.2.3 and Port: 4600\n");
}

TEST_F(EstablishmentHandlerTest, RegistrationAnswerWithoutDirectEndpointGoesToRelay) {
  Handle(EstablishmentPhase::Registration,
         Datagram(4, R"({"DirectAttempt":{"HV_IP":"10.1.2.3","HV_Port":4600}})"), u"127.0.0.1", 4551);
  service->SetRelay({u"127.0.0.1", 4551});
  // A later registration (next connection) that names no endpoint is accepted, but the endpoint
  // of the earlier one is not reused.
  Handle(EstablishmentPhase::Registration, Datagram(4, "{}"), u"127.0.0.1", 4551);
  EXPECT_EQ(service->connectionState(), 1);
  // The earlier endpoint stays readable here, so direct() alone does not tell whether it is
  // current; directEndpointUsable() does.
  EXPECT_EQ(service->direct(), (Endpoint{u"10.1.2.3", 4600}));
  EXPECT_FALSE(service->directEndpointUsable());
}

TEST_F(EstablishmentHandlerTest, UnreadablePortIsNotAccepted) {
  Handle(EstablishmentPhase::Registration,
         Datagram(4, R"({"DirectAttempt":{"HV_IP":"10.9.9.9","HV_Port":"4550"}})"), u"127.0.0.1", 4551);
  // The port is a JSON string here, not a number. The failure goes to the error stream instead of
  // being thrown, and the state stays at 0.
  EXPECT_EQ(service->connectionState(), 0);
  EXPECT_EQ(service->direct().host, u"10.9.9.9");  // the address was already taken
  EXPECT_NE(console.err().find("Error handling Registration Response: invalid stoi argument"), std::string::npos);
}

TEST_F(EstablishmentHandlerTest, AuthenticationAnswerBeforeRegistrationIsIgnored) {
  Handle(EstablishmentPhase::Registration, Datagram(2), u"127.0.0.1", 4551);
  EXPECT_EQ(service->connectionState(), 0);
  // Zero means the datagram did not even count as a sign of life, unlike a keep-alive, which
  // counts in state 0 too (see OtherCodesOnlyReport).
  EXPECT_EQ(service->lastActivity(), 0);
  EXPECT_TRUE(reports.empty());
}

// An accepted answer moves state 1 to 2 (direct) or 3 (relay). Where server and direct peer are
// the same endpoint, the sender cannot tell the two apart, so the phase of the receiving socket
// decides.
TEST_F(EstablishmentHandlerTest, AuthenticationAnswersAreClassifiedByPhase) {
  struct Case {
    const char* name;
    bool directOnly;
    Endpoint relay, direct;
    EstablishmentPhase phase;
    Endpoint sender;
    std::int32_t state;
    // Empty when the answer must be refused: the loop then expects no report and does not check
    // the line.
    std::u16string type;
    std::string line;
  };
  const Endpoint server{u"127.0.0.1", 4551};
  const Endpoint peer{u"127.0.0.2", 4600};
  const Case cases[] = {
      {"direct endpoint on the direct socket", false, server, peer, EstablishmentPhase::Direct, peer, 2, u"Direct",
       "Auth Response from Direct"},
      {"relay on the relay socket", false, server, peer, EstablishmentPhase::Relay, server, 3, u"Relay",
       "Auth Response from Relay"},
      {"server named as its own direct peer, direct socket", false, server, server, EstablishmentPhase::Direct, server,
       2, u"Direct", "Auth Response from Direct"},
      {"server named as its own direct peer, relay socket", false, server, server, EstablishmentPhase::Relay, server,
       3, u"Relay", "Auth Response from Relay"},
      {"direct-only: configured by name, answered by address", true, server, Endpoint{u"localhost", 4551},
       EstablishmentPhase::Direct, server, 2, u"Direct", "Auth Response from Direct"},
      {"unknown sender", false, server, peer, EstablishmentPhase::Direct, Endpoint{u"127.0.0.9", 1}, 1, u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State, peer and activity time live in the service, so each case needs a new one.
    service = std::make_shared<HVVPNService>();
    reports.clear();
    console.clear();
    service->SetRelay(c.relay);
    if (c.directOnly) {
      // Direct-only takes no registration answer; this call alone must bring the service to state
      // 1.
      service->EnterDirectOnly(c.direct);
    } else {
      Handle(EstablishmentPhase::Registration,
             Datagram(4, R"({"DirectAttempt":{"HV_IP":")" + platform::ToUtf8(c.direct.host) +
                             R"(","HV_Port":)" + std::to_string(c.direct.port) + "}}"),
             c.relay.host, c.relay.port);
    }
    ASSERT_EQ(service->connectionState(), 1);
    service->OpenAuthentication(c.phase);
    // Drops the registration's output, so the exact comparison below sees just the two answers.
    console.clear();

    Handle(c.phase, Datagram(2), c.sender.host, c.sender.port);
    Handle(c.phase, Datagram(2), c.sender.host, c.sender.port);  // a second answer changes nothing
    EXPECT_EQ(service->connectionState(), c.state);
    EXPECT_NE(service->lastActivity(), 0);
    if (c.type.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].status, u"Connected");
      EXPECT_EQ(reports[0].type, c.type);
      EXPECT_EQ(service->peer(), c.sender);
      // The second answer still logs its size but not its origin, which shows that it was received
      // and then ignored.
      EXPECT_EQ(console.out(), "Received datagram of size 1\n" + c.line + "\nReceived datagram of size 1\n");
    }
  }
}

// When the direct attempt's last check finds no answer, it closes the phase while an answer may
// be in the handler at that very moment: exactly one outcome follows. Either the answer counted
// (reported "Connected", and the close sees state 2) or it is refused (nothing reported, state 1,
// and the relay fallback may begin). Repeated, since the two sides meet at a different point
// each round.
TEST_F(EstablishmentHandlerTest, AnAnswerRacingTheLastCheckIsAcceptedOrRefusedWhole) {
  const Endpoint server{u"127.0.0.1", 4551};
  const Endpoint peer{u"127.0.0.2", 4600};
  // Brings a new service to state 1 with direct authentication open, so every round starts from
  // the same point.
  auto registered = [&] {
    service = std::make_shared<HVVPNService>();
    reports.clear();
    service->SetRelay(server);
    Handle(EstablishmentPhase::Registration, Datagram(4, R"({"DirectAttempt":{"HV_IP":"127.0.0.2","HV_Port":4600}})"),
           server.host, server.port);
    ASSERT_EQ(service->connectionState(), 1);
    service->OpenAuthentication(EstablishmentPhase::Direct);
  };

  // In turn: an answer after the close is refused; one before it counts.
  registered();
  // The argument is the state that counts as answered. Still at 1, the service returns false and
  // refuses answers from here on.
  EXPECT_FALSE(service->CloseAuthentication(2));
  Handle(EstablishmentPhase::Direct, Datagram(2), peer.host, peer.port);
  EXPECT_EQ(service->connectionState(), 1);
  EXPECT_TRUE(reports.empty());
  registered();
  Handle(EstablishmentPhase::Direct, Datagram(2), peer.host, peer.port);
  // The answer had already raised the state to 2, so the close reports success.
  EXPECT_TRUE(service->CloseAuthentication(2));

  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    registered();
    std::thread answer([&] { Handle(EstablishmentPhase::Direct, Datagram(2), peer.host, peer.port); });
    const bool answered = service->CloseAuthentication(2);
    // Must come before the checks: the handler may still be running after the close returns, and
    // reports has no lock. The next round also replaces the service that the thread uses.
    answer.join();
    ASSERT_EQ(reports.size(), answered ? 1u : 0u) << "round " << round;
    ASSERT_EQ(service->connectionState(), answered ? 2 : 1) << "round " << round;
  }
}

TEST_F(EstablishmentHandlerTest, OtherCodesOnlyReport) {
  struct Case {
    std::uint8_t code;
    std::string out, err;
    // Whether the datagram sets the activity time; of these codes only the keep-alive, 6, does.
    bool activity;
  };
  // A disconnect signal is merely logged at this stage. Codes 1 and 3 go to the error stream
  // without an exception, whereas code 5 throws (see MalformedDatagramsRaise).
  const Case cases[] = {
      {6, "Received datagram of size 1\nReceived Keep Alive\n", "", true},
      {7, "Received datagram of size 1\nReceived Disconnect Signal\n", "", false},
      {1, "Received datagram of size 1\n", "Unknown packet code received\n", false},
      {3, "Received datagram of size 1\n", "Unknown packet code received\n", false},
  };
  for (const auto& c : cases) {
    service = std::make_shared<HVVPNService>();
    console.clear();
    Handle(EstablishmentPhase::Registration, Datagram(c.code), u"127.0.0.1", 4551);
    // The cast makes a failure message print the code as a number; a std::uint8_t would be
    // streamed as a character.
    EXPECT_EQ(console.out(), c.out) << int(c.code);
    EXPECT_EQ(console.err(), c.err) << int(c.code);
    EXPECT_EQ(service->lastActivity() != 0, c.activity) << int(c.code);
    EXPECT_EQ(service->connectionState(), 0);
  }
}

TEST_F(EstablishmentHandlerTest, MalformedDatagramsRaise) {
  // An empty datagram has no code byte to read, so it raises instead of being logged.
  EXPECT_THROW(Handle(EstablishmentPhase::Registration, {}, u"127.0.0.1", 1), std::runtime_error);
  try {
    Handle(EstablishmentPhase::Registration, Datagram(5), u"127.0.0.1", 1);
    // Reached only if nothing was thrown. The try block is there because EXPECT_THROW checks the
    // exception's type but not its message.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid packet code: 5");
  }
}

}  // namespace
