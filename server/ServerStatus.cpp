#include "server/ServerStatus.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "server/AddressPool.h"
#include "tools/control/ControlPath.h"

namespace halvoro::server {
namespace {

// Throws when the counter is missing, so a mismatch between the list and the formatter shows up as
// an error rather than as a zero.
std::string Count(const nlohmann::json& counters, const char* key) {
  return std::to_string(counters.at(key).get<std::uint64_t>());
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s ago", seconds);
  return text;
}

// Rows of cells, each column as wide as its widest cell, two spaces between columns.
std::string Table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the vector only ever grows, and a new column starts at width 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line = indent;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell of a row is not padded, which avoids trailing spaces. The width is at least
      // the cell's own size, so the subtraction cannot wrap: a 3-character cell in a 5-wide column
      // gets 4 spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] + 2 - row[i].size(), ' ');
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

nlohmann::json CollectServerStatus(const ReferenceServer& server, bool forwarding, std::optional<linuxnet::Endpoint> after,
                                   std::size_t limit) {
  nlohmann::json status;
  status["listen"] = server.ListenAddress() + ":" + std::to_string(server.Port());
  status["direct_port"] = server.DirectPort() ? nlohmann::json(*server.DirectPort()) : nlohmann::json(nullptr);
  status["forwarding"] = forwarding;
  status["counters"] = CountersJson(server.Counters());
  nlohmann::json sessions = nlohmann::json::array();
  status["session_count"] = server.SessionCount();
  const std::vector<SessionSnapshot> page = server.Sessions(after, limit);
  status["next"] = page.size() == limit && limit > 0 ? nlohmann::json(page.back().client.ToString()) : nlohmann::json(nullptr);
  for (const SessionSnapshot& s : page) {
    sessions.push_back({
        {"client", s.client.ToString()},
        {"state", s.authenticated ? "authenticated" : "registered"},
        {"path", s.path},
        {"pool_address", s.poolAddress ? nlohmann::json(Ipv4Text(*s.poolAddress)) : nlohmann::json(nullptr)},
        {"packets_in", s.packetsIn},
        {"packets_out", s.packetsOut},
        {"bytes_in", s.bytesIn},
        {"bytes_out", s.bytesOut},
        {"last_heard_seconds_ago", static_cast<double>(s.sinceHeard.count() / 100) / 10.0},
    });
  }
  status["sessions"] = std::move(sessions);
  return status;
}

std::string FormatServerStatus(const nlohmann::json& status) {
  const nlohmann::json& c = status.at("counters");
  const bool forwarding = status.at("forwarding").get<bool>();
  std::string listen = status.at("listen").get<std::string>();
  if (!status.at("direct_port").is_null()) listen += " (direct port " + status.at("direct_port").dump() + ")";
  std::vector<std::vector<std::string>> rows{
      {"server:", listen},
      {"forwarding:", forwarding ? "yes" : "no"},
      {"registrations:", Count(c, "registrations")},
      {"authentications:", Count(c, "auth_ok") + " accepted, " + Count(c, "auth_failed") + " failed"},
      {"data packets:", Count(c, "data_packets_in") + " in, " + Count(c, "data_packets_out") + " out, " +
                            Count(c, "data_failures") + " did not open, " + Count(c, "data_duplicates") + " duplicates dropped"},
      {"keep-alives:", Count(c, "keepalives_sent") + " sent, " + Count(c, "keepalive_echoes_received") + " echoed (" +
                           Count(c, "keepalive_echo_mismatches") + " mismatched)"},
      {"disconnects:", Count(c, "disconnects_received") + " received, " + Count(c, "disconnects_sent") + " sent"},
      {"dropped:", Count(c, "dropped") + " (direct socket ignored " + Count(c, "direct_ignored") + ")"},
  };
  if (forwarding) {
    rows.push_back({"forwarded:", Count(c, "forwarded_to_network") + " to the network, " +
                                      Count(c, "forwarded_to_clients") + " to clients"});
    rows.push_back({"forward drops:", Count(c, "forward_no_session") + " no session, " +
                                          Count(c, "forward_foreign_address") + " foreign address, " +
                                          Count(c, "forward_not_ipv4") + " not IPv4, " + Count(c, "forward_truncated") +
                                          " truncated, " + Count(c, "forward_malformed") + " malformed, " +
                                          Count(c, "forward_device_refused") + " device refused; pool exhausted " +
                                          Count(c, "pool_exhausted")});
  }
  const nlohmann::json& sessions = status.at("sessions");
  rows.push_back({"sessions:", std::to_string(sessions.size())});
  std::string text = Table(rows, "");
  if (sessions.empty()) return text;
  std::vector<std::vector<std::string>> table{
      {"CLIENT", "STATE", "PATH", "POOL ADDRESS", "PACKETS IN/OUT", "BYTES IN/OUT", "LAST HEARD"}};
  for (const auto& s : sessions) {
    const std::string path = s.at("path").get<std::string>();
    table.push_back({
        s.at("client").get<std::string>(),
        s.at("state").get<std::string>(),
        path.empty() ? "-" : path,
        s.at("pool_address").is_null() ? "-" : s.at("pool_address").get<std::string>(),
        s.at("packets_in").dump() + "/" + s.at("packets_out").dump(),
        s.at("bytes_in").dump() + "/" + s.at("bytes_out").dump(),
        Seconds(s.at("last_heard_seconds_ago").get<double>()),
    });
  }
  return text + Table(table, "  ");
}

std::string ServerControlName(std::uint16_t port) {
  // The server opening its socket and the process asking it both take the name from here; a change
  // applied to one side only would leave them looking at different sockets.
  return std::string(control::kServerNamePrefix) + std::to_string(port);
}

}  // namespace halvoro::server
