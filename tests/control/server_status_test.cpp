// `halvoro-server status`: the JSON shape (counters and sessions) built from a server's snapshot,
// its human block, and the round trip through the server's control socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "Vellicor/protocol/ControlPackets.h"
#include "server/ServerControl.h"
#include "server/ServerCounters.h"
#include "server/ServerStatus.h"
#include "tests/control/ControlTestFolder.h"
#include "tools/control/ControlClient.h"
#include "tools/control/ControlPath.h"

namespace {

using halvoro::server::ReferenceServer;
using halvoro::server::ServerConfig;

std::unique_ptr<ReferenceServer> RegisteredServer() {
  ServerConfig config;
  config.port = 0;
  config.password = "correct horse";
  auto server = std::make_unique<ReferenceServer>(std::move(config));
  // Before Start there are no sockets: the datagram is handled, the answer dropped.
  server->Receive(halvoro::linuxnet::Endpoint::Parse("10.0.0.5", 4550), Vellicor::BuildRegistrationPacket(u"abcd"));
  return server;
}

TEST(ServerStatusJson, CountersAndEverySession) {
  const auto server = RegisteredServer();
  const nlohmann::json status = halvoro::server::CollectServerStatus(*server, false);
  std::set<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"listen", "direct_port", "forwarding", "counters", "session_count",
                                          "sessions", "next"}));
  // Every counter of the server's list under its name, and nothing else (a count of them went
  // stale as counters were added).
  std::set<std::string> counterNames, listed;
  for (const auto& [key, value] : status["counters"].items()) counterNames.insert(key);
#define HALVORO_COUNTER_NAME(name) listed.insert(#name);
  HALVORO_SERVER_COUNTERS(HALVORO_COUNTER_NAME)
#undef HALVORO_COUNTER_NAME
  EXPECT_EQ(counterNames, listed);
  EXPECT_EQ(listed.count("data_duplicates"), 1u);
  EXPECT_EQ(status["session_count"], 1);
  EXPECT_TRUE(status["next"].is_null());
  EXPECT_EQ(status["counters"]["registrations"], 1);
  ASSERT_EQ(status["sessions"].size(), 1u);
  const nlohmann::json& session = status["sessions"][0];
  std::set<std::string> sessionKeys;
  for (const auto& [key, value] : session.items()) sessionKeys.insert(key);
  EXPECT_EQ(sessionKeys, (std::set<std::string>{"client", "state", "path", "pool_address", "packets_in", "packets_out",
                                                "bytes_in", "bytes_out", "last_heard_seconds_ago"}));
  EXPECT_EQ(session["client"], "10.0.0.5:4550");
  EXPECT_EQ(session["state"], "registered");
  EXPECT_EQ(session["path"], "");
  EXPECT_TRUE(session["pool_address"].is_null());

  const std::string text = halvoro::server::FormatServerStatus(status);
  for (const char* expected : {"registrations:", "sessions:", "CLIENT", "10.0.0.5:4550", "registered"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_THROW(halvoro::server::FormatServerStatus(nlohmann::json{{"error", "x"}}), std::exception);
}

// Many sessions come in pages, each naming where the next one starts, and together hold every
// session once.
TEST(ServerStatusJson, SessionsComeInPages) {
  const auto server = RegisteredServer();
  for (std::uint16_t port = 1; port <= 6; ++port) {
    server->Receive(halvoro::linuxnet::Endpoint::Parse("10.0.0.6", port), Vellicor::BuildRegistrationPacket(u"abcd"));
  }
  std::set<std::string> seen;
  std::optional<halvoro::linuxnet::Endpoint> after;
  int pages = 0;
  for (;; ++pages) {
    ASSERT_LT(pages, 10);
    const nlohmann::json page = halvoro::server::CollectServerStatus(*server, false, after, 3);
    EXPECT_EQ(page["session_count"], 7);
    for (const auto& session : page["sessions"]) EXPECT_TRUE(seen.insert(session["client"].get<std::string>()).second);
    if (page["next"].is_null()) break;
    after = halvoro::linuxnet::ParseEndpointText(page["next"].get<std::string>());
    ASSERT_TRUE(after);
  }
  EXPECT_EQ(pages, 2);  // 3 + 3 + 1
  EXPECT_EQ(seen.size(), 7u);
}

TEST(ServerStatusSocket, AnswersStatusByPortName) {
  controltest::TestFolder folder;
  ::setenv("HALVORO_RUN_DIR", (folder.path() / "run").c_str(), 1);
  const auto server = RegisteredServer();
  std::string warning;
  // control lives until the end of the test, which is why the second open below finds the socket
  // in use.
  auto control = halvoro::server::OpenServerControl(*server, false, [&](const std::string& w) { warning = w; });
  ASSERT_TRUE(control) << warning;
  EXPECT_EQ(control->Path().filename(), "server-0.sock");  // the port of a server not started
  const auto reply = halvoro::control::CallControl(control->Path(), {{"command", "status"}}, std::chrono::seconds(5));
  ASSERT_EQ(reply.kind, halvoro::control::ControlReply::Kind::Answered) << reply.error;
  EXPECT_EQ(reply.answer["sessions"][0]["client"], "10.0.0.5:4550");
  // A command this socket does not accept still gets an answer, one that carries an "error"
  // member.
  const auto refused = halvoro::control::CallControl(control->Path(), {{"command", "down"}}, std::chrono::seconds(5));
  EXPECT_TRUE(refused.answer.contains("error"));
  // A second server of the same port is refused; a control socket that cannot be made is not fatal.
  EXPECT_THROW(halvoro::server::OpenServerControl(*server, false, {}), halvoro::control::ControlSocketInUse);
  ::setenv("HALVORO_RUN_DIR", "/proc/no-such-place", 1);
  // No directory can be created under /proc, so the call returns null and gives the reason to the
  // callback instead of throwing.
  EXPECT_FALSE(halvoro::server::OpenServerControl(*server, false, [&](const std::string& w) { warning = w; }));
  EXPECT_NE(warning.find("no control socket"), std::string::npos);
  ::unsetenv("HALVORO_RUN_DIR");
}

}  // namespace
