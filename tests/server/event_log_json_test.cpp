// The server's event lines as JSON objects (--log-format json): the shape of each line, the kind
// and fields read from the text, and a live session whose every line becomes a known event
// without the password.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "TestClient.h"
#include "Vellicor/protocol/Bodies.h"
#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Sealing.h"
#include "server/EventLogJson.h"
#include "server/ReferenceServer.h"

namespace halvoro::server {
namespace {

using nlohmann::json;

// 2026-12-16T20:13:48.123Z
const auto kTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797452028123));

// One event line as the server words it, with what must be read from it. The client is written
// with its port, the address without one.
struct LineCase {
  const char* line;
  const char* event;
  const char* level;
  const char* client;   // "" when the line names none
  const char* address;  // "" when none
};

// The conversion gets only the text and a time, so the kind rests on the wording alone. Some lines
// differ only in their tail: "disconnect signal from" is disconnect_received when the session
// closes and end_probe when the client is probed.
TEST(EventLogJson, KindLevelAndFieldsComeFromTheLine) {
  // Several rows hold an address that must stay in the message only: the direct endpoint offered
  // at registration, the pool in the refusal, and the sender in the last row, whose unknown
  // wording gives the kind "message" and no client.
  const std::vector<LineCase> cases{
      {"listening on 127.0.0.1:4551, direct endpoint on port 4552", "started", "info", "", ""},
      {"registration from 10.0.0.2:4550 (client df61ea1e), direct endpoint offered: 10.0.0.1:4552", "registration",
       "info", "10.0.0.2:4550", ""},
      {"client 10.0.0.2:4550 authenticated (direct, client df61ea1e), address 10.99.0.2", "authenticated", "info",
       "10.0.0.2:4550", "10.99.0.2"},
      {"client 10.0.0.2:4550 authenticated (relay, client df61ea1e)", "authenticated", "info", "10.0.0.2:4550", ""},
      {"authentication from 10.0.0.2:4550 failed: Failed to decrypt message", "auth_failed", "warning",
       "10.0.0.2:4550", ""},
      {"authentication from 10.0.0.2:4550 refused: no free address in the client pool 10.99.0.0/30", "auth_refused",
       "warning", "10.0.0.2:4550", ""},
      {"keep-alive 7 to 10.0.0.2:4550", "keepalive", "info", "10.0.0.2:4550", ""},
      {"keep-alive echo from 10.0.0.2:4550", "keepalive_echo", "info", "10.0.0.2:4550", ""},
      {"disconnect signal from 10.0.0.2:4550; session closed", "disconnect_received", "info", "10.0.0.2:4550", ""},
      {"disconnect signal sent to 10.0.0.2:4550; session closed", "disconnect_sent", "info", "10.0.0.2:4550", ""},
      {"session 10.0.0.2:4550 expired", "session_expired", "info", "10.0.0.2:4550", ""},
      {"registration from 10.0.0.3:4550 refused: 256 sessions from that address already", "registration_refused",
       "warning", "10.0.0.3:4550", ""},
      {"disconnect signal from 10.0.0.2:4550 while its session is active; probing the client", "end_probe", "warning",
       "10.0.0.2:4550", ""},
      {"client 10.0.0.2:4550 answered; the clear-text request to end its session is dropped", "end_refused",
       "warning", "10.0.0.2:4550", ""},
      {"session 10.0.0.2:4550 closed: its client did not answer after its disconnect signal", "session_closed",
       "info", "10.0.0.2:4550", ""},
      {"412 further event line(s) of single datagrams were left out in the last second", "lines_suppressed",
       "warning", "", ""},
      {"dropped data from unauthenticated 10.0.0.3:4550", "dropped", "warning", "10.0.0.3:4550", ""},
      {"reading from the packet device failed: EIO; nothing is forwarded to clients any more", "device_failed", "error",
       "", ""},
      {"SIGTERM received", "signal", "info", "", ""},
      {"stopped", "stopped", "info", "", ""},
      {"something new from 1.2.3.4:5", "message", "info", "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = JsonEventLine(c.line, kTime);
    // A reader splits the log at line feeds, so an object must not contain one.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const json object = json::parse(text);
    EXPECT_EQ(object["time"], "2026-12-16T20:13:48.123Z");
    EXPECT_EQ(object["event"], c.event);
    EXPECT_EQ(object["level"], c.level);
    EXPECT_EQ(object["message"], c.line);
    // value() returns the default when the key is missing, so an empty expectation passes for a
    // line without that field.
    EXPECT_EQ(object.value("client", ""), c.client);
    EXPECT_EQ(object.value("address", ""), c.address);
  }
}

TEST(EventLogJson, BytesThatAreNoTextStillMakeOneValidLine) {
  // The zero byte is appended as a character because a string literal would end there. 0xFF and
  // 0xFE never occur in valid UTF-8, and the line feed must be escaped.
  const std::string line = std::string("dropped datagram from 10.0.0.2:4550: parse error at \xff\xfe\n") + '\0' + "x";
  const std::string text = JsonEventLine(line, kTime);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The parser throws on malformed UTF-8, so parsing alone already proves that the bad bytes were
  // replaced.
  const json object = json::parse(text);
  EXPECT_EQ(object["event"], "dropped");
  EXPECT_NE(object["message"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
}

TEST(EventLogJson, LiveSessionGivesKnownEventsWithoutThePassword) {
  constexpr const char* kPassword = "correct horse battery staple";
  std::mutex mutex;
  std::vector<std::string> lines;
  ServerConfig config;
  config.port = 0;
  config.directPort = 0;
  config.echo = true;
  config.keepAliveInterval = std::chrono::milliseconds(5);
  config.password = kPassword;
  auto server = std::make_unique<ReferenceServer>(std::move(config), [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(JsonEventLine(line, std::chrono::system_clock::now()));
  });
  server->Start();
  const std::u16string mac = u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0";
  test::TestClient client;
  client.Send(server->Port(), Vellicor::BuildRegistrationPacket(mac));
  ASSERT_TRUE(client.Receive());
  const auto key = Vellicor::DeriveTunnelKey(u"correct horse battery staple");
  client.Send(*server->DirectPort(), Vellicor::BuildSealedPacket(Vellicor::PacketCode::AuthRequest,
                                                                 Vellicor::ClientAuthRequest(mac), key));
  client.Send(server->Port(), Vellicor::BuildSealedPacket(Vellicor::PacketCode::AuthRequest,
                                                          Vellicor::ClientAuthRequest(mac),
                                                          Vellicor::DeriveTunnelKey(u"wrong")));
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto counters = server->Counters();
    return counters.auth_ok == 1 && counters.auth_failed == 1 && counters.keepalives_sent > 0;
  }));
  client.Send(*server->DirectPort(), Vellicor::BuildDisconnectPacket());
  ASSERT_TRUE(test::WaitUntil([&] { return server->Counters().disconnects_received == 1; }));
  server->Stop();
  server.reset();

  std::set<std::string> events;
  for (const std::string& text : lines) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("horse"), std::string::npos);
    const json object = json::parse(text);
    ASSERT_TRUE(object.is_object());
    for (const char* key : {"time", "level", "event", "message"}) EXPECT_TRUE(object.contains(key)) << key;
    events.insert(object["event"].get<std::string>());
  }
  EXPECT_EQ(events.count("message"), 0u);
  // The disconnect signal comes right after sealed traffic, so the server probes the client first.
  // Keep-alives are the tunnel's routine: counted, not logged.
  for (const char* event : {"started", "registration", "authenticated", "auth_failed", "end_probe", "stopped"}) {
    EXPECT_EQ(events.count(event), 1u) << event;
  }
  EXPECT_EQ(events.count("keepalive"), 0u);
}

}  // namespace
}  // namespace halvoro::server
