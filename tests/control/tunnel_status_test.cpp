// The client's status: the JSON shape `halvoro status --json` promises (field names, nulls, a
// faithful round trip), the activity figures at exact instants, and the aligned human block.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tools/halvoro/TunnelStatus.h"

namespace {

using halvoro::TunnelStatus;

// The in and out figures of each pair differ, so a mix-up of the two directions shows in the JSON
// and in the text.
TunnelStatus Sample() {
  TunnelStatus s;
  s.name = "memory";
  s.state = "Connected";
  s.path = "Relay";
  s.server = "127.0.0.1:4551";
  s.peer = "127.0.0.1:4551";
  // Unix seconds: 19:40 UTC on 2026-12-16, the date the text test looks for.
  s.connectedSince = 1797450000;
  s.device = "memory";
  s.route = "10.26.0.0/255.255.255.0";
  s.ipPacketsIn = 1;
  s.ipPacketsOut = 2;
  s.ipBytesIn = 84;
  s.ipBytesOut = 168;
  s.datagramsIn = 5;
  s.datagramsOut = 6;
  s.fragmentsIn = 1;
  s.fragmentsOut = 2;
  s.decryptionFailures = 3;
  // The counts add up to 5, the total the text test expects in front of the reasons.
  s.dropped = {{"malformed", 4}, {"unexpected", 0}, {"oversize", 1}};
  s.keepAlivesEchoed = 7;
  s.secondsSinceLastDatagram = 1.5;
  s.secondsUntilInactivityLimit = 28.5;
  return s;
}

TEST(TunnelStatusJson, HasExactlyTheDocumentedFields) {
  const nlohmann::json json = halvoro::ToJson(Sample());
  std::set<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.insert(key);
  // The sets must match exactly, so a new field in ToJson fails here until it is listed.
  EXPECT_EQ(keys, (std::set<std::string>{"name", "state", "path", "server", "peer", "connected_since", "device", "route",
                                         "ip_packets_in", "ip_packets_out", "ip_bytes_in", "ip_bytes_out",
                                         "datagrams_in", "datagrams_out", "fragments_in", "fragments_out",
                                         "decryption_failures", "dropped", "keepalives_echoed",
                                         "seconds_since_last_datagram", "seconds_until_inactivity_limit"}));
  // A reason with a count of zero stays in the object and is not left out.
  EXPECT_EQ(json["dropped"], (nlohmann::json{{"malformed", 4}, {"unexpected", 0}, {"oversize", 1}}));
  EXPECT_EQ(json["connected_since"], 1797450000);
  EXPECT_EQ(json["ip_bytes_out"], 168);
}

TEST(TunnelStatusJson, RoundTripsWithAndWithoutTheOptionalFigures) {
  // Covers both ways of being absent: the strings become empty, while the optionals are reset and
  // turn into null.
  TunnelStatus down = Sample();
  down.state = "Connecting";
  down.path.clear();
  down.peer.clear();
  down.connectedSince.reset();
  down.secondsSinceLastDatagram.reset();
  down.secondsUntilInactivityLimit.reset();
  for (const TunnelStatus& status : {Sample(), down}) {
    const nlohmann::json json = halvoro::ToJson(status);
    // Comparing the JSON of both sides needs no equality operator on TunnelStatus. A figure the
    // reader skipped would come back as its default and differ from the non-zero one in Sample.
    EXPECT_EQ(halvoro::ToJson(halvoro::TunnelStatusFromJson(json)), json);
  }
  const nlohmann::json json = halvoro::ToJson(down);
  // Absent figures keep their key with a null value, so the set of fields is the same whether or
  // not the tunnel is up.
  EXPECT_TRUE(json["connected_since"].is_null());
  EXPECT_TRUE(json["seconds_since_last_datagram"].is_null());
  EXPECT_TRUE(json["seconds_until_inactivity_limit"].is_null());
}

TEST(TunnelStatusJson, AnswerOfAnotherShapeIsRefused) {
  nlohmann::json missing = halvoro::ToJson(Sample());
  // A missing counter must be refused and not read as zero.
  missing.erase("datagrams_in");
  EXPECT_THROW(halvoro::TunnelStatusFromJson(missing), nlohmann::json::exception);
  nlohmann::json wrongType = halvoro::ToJson(Sample());
  wrongType["ip_packets_in"] = "many";
  EXPECT_THROW(halvoro::TunnelStatusFromJson(wrongType), nlohmann::json::exception);
  // This is the form of an error reply; it has to end in an exception, not in an empty status.
  EXPECT_THROW(halvoro::TunnelStatusFromJson(nlohmann::json{{"error", "permission denied"}}), nlohmann::json::exception);
}

TEST(InactivityFigures, AtExactInstants) {
  // Times are in ticks of 100 ns, ten million to the second.
  constexpr std::int64_t kSecond = 10'000'000;
  // 300 010 000 ticks are 30.001 s, which is why some results below depend on cutting to tenths.
  constexpr std::int64_t kLimit = 300'010'000;  // the plug-in's: more than 30 000 whole milliseconds
  constexpr std::int64_t kLast = 1'000 * kSecond;
  struct Case {
    std::int64_t now;
    double since, left;
  };
  // Both figures are cut down to tenths, not rounded, and do not fall below zero. At 10.05 s
  // elapsed, 19.951 s remain and give 19.9; at 29.99 s the elapsed figure is 29.9 and the
  // remaining 0.011 s gives 0.0. A clock 2 s behind the last datagram gives 0.0 elapsed and 32.0
  // left.
  for (const Case& c : {Case{kLast, 0.0, 30.0}, Case{kLast + 10 * kSecond + kSecond / 20, 10.0, 19.9},
                        Case{kLast + 29 * kSecond + 99 * kSecond / 100, 29.9, 0.0},
                        Case{kLast + kLimit, 30.0, 0.0}, Case{kLast + 45 * kSecond, 45.0, 0.0},
                        Case{kLast - 2 * kSecond, 0.0, 32.0}}) {
    const auto figures = halvoro::InactivityFiguresAt(c.now, kLast, kLimit);
    // Tenths have no exact binary form, hence the tiny tolerance; the message prints the elapsed
    // ticks to identify the failing case.
    EXPECT_NEAR(figures.secondsSinceLastDatagram, c.since, 1e-9) << (c.now - kLast);
    EXPECT_NEAR(figures.secondsUntilInactivityLimit, c.left, 1e-9) << (c.now - kLast);
  }
}

TEST(TunnelStatusText, IsOneAlignedLinePerField) {
  TunnelStatus status = Sample();
  // With the peer empty and one figure absent, the block must still have a line for both.
  status.peer.clear();
  status.secondsUntilInactivityLimit.reset();
  const std::string text = halvoro::FormatTunnelStatus(status);
  std::istringstream lines(text);
  std::size_t valueColumn = 0;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    // The first line sets the column for the rest. A line with nothing after its colon would give
    // npos and fail, so even an absent value needs some text in its place.
    if (valueColumn == 0) valueColumn = value;
    EXPECT_EQ(value, valueColumn) << line;
  }
  // There are fewer lines than JSON fields because in and out figures can share one, as in "5 in,
  // 6 out".
  EXPECT_EQ(count, 17);
  // The drop reasons appear in alphabetical order after their total, although Sample lists
  // "unexpected" before "oversize".
  for (const char* expected : {"path:", "Relay", "peer:", "route:", "10.26.0.0/255.255.255.0", "84 bytes",
                               "5 in, 6 out", "dropped:", "5 (malformed 4, oversize 1, unexpected 0)",
                               "1.5 s ago", "2026-12-16"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_NE(text.find("inactivity limit:"), std::string::npos);
}

TEST(TunnelStatusCollect, WithoutATunnelKeepsTheIdentityAndZeroFigures) {
  halvoro::TunnelIdentity identity;
  identity.name = identity.device = "memory";
  identity.state = "Connecting";
  identity.server = "127.0.0.1:4551";
  identity.route = "0.0.0.0/0.0.0.0";
  const TunnelStatus status = halvoro::CollectTunnelStatus(identity);
  EXPECT_EQ(status.name, "memory");
  EXPECT_EQ(status.state, "Connecting");
  EXPECT_EQ(status.server, "127.0.0.1:4551");
  EXPECT_EQ(status.datagramsIn + status.datagramsOut + status.ipPacketsIn + status.fragmentsOut, 0u);
  EXPECT_EQ(status.dropped, (std::map<std::string, std::uint64_t>{
                                {"duplicate", 0}, {"malformed", 0}, {"oversize", 0}, {"unexpected", 0}}));
  EXPECT_FALSE(status.secondsSinceLastDatagram);
}

}  // namespace
