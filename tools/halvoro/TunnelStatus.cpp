#include "tools/halvoro/TunnelStatus.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/vpn/VpnProfileStore.h"
#include "tools/halvoro/PlugInLibrary.h"

namespace halvoro {
namespace {

constexpr char16_t kProfileName[] = u"HVVPN";  // the profile the module installs
// One tick is 100 ns, so ten million make a second; being a double, it keeps the fraction when
// ticks are divided.
constexpr double kTicksPerSecond = 10'000'000.0;

// Tenths of a second are enough for a display, and keep the JSON short.
double Tenths(double seconds) { return static_cast<double>(static_cast<std::int64_t>(seconds * 10.0)) / 10.0; }

// gmtime_r fills the local struct instead of a shared static one, so concurrent calls do not
// disturb each other. An input of 0 gives "1970-01-01 00:00:00 UTC", which fits the buffer with
// room to spare.
std::string UtcText(std::int64_t unixSeconds) {
  const std::time_t time = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// An absent figure becomes a bare "-" without the suffix, while 2.5 with " ago" becomes "2.5 s
// ago".
std::string SecondsText(const std::optional<double>& seconds, const char* suffix) {
  if (!seconds) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", *seconds);
  return text + std::string(suffix);
}

// An empty optional is written as null and not left out, because the reader looks up each key with
// at(), which throws when the key is missing.
template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Null is the only value read as absent; a value of an unsuitable type makes get throw.
template <typename T>
std::optional<T> FromNullable(const nlohmann::json& json) {
  if (json.is_null()) return std::nullopt;
  return json.get<T>();
}

}  // namespace

InactivityFigures InactivityFiguresAt(std::int64_t nowTicks, std::int64_t lastActivityTicks, std::int64_t limitTicks) {
  // The clamp covers an activity time later than the clock reading passed in, which would
  // otherwise give a negative age.
  const double since = std::max<double>(0.0, static_cast<double>(nowTicks - lastActivityTicks) / kTicksPerSecond);
  const double left =
      std::max<double>(0.0, static_cast<double>(lastActivityTicks + limitTicks - nowTicks) / kTicksPerSecond);
  return {Tenths(since), Tenths(left)};
}

TunnelStatus CollectTunnelStatus(const TunnelIdentity& identity) {
  TunnelStatus status;
  status.name = identity.name;
  status.state = identity.state;
  status.path = identity.path;
  status.server = identity.server;
  status.connectedSince = identity.connectedSince;
  status.device = identity.device;
  status.route = identity.route;
  status.dropped = {{"malformed", 0}, {"unexpected", 0}, {"oversize", 0}, {"duplicate", 0}};

  if (auto channel = platform::vpn::VpnProfileStore::Instance().LatestChannel(kProfileName)) {
    const platform::vpn::ChannelTraffic traffic = channel->Traffic();
    status.ipPacketsIn = traffic.ipPacketsIn;
    status.ipPacketsOut = traffic.ipPacketsOut;
    status.ipBytesIn = traffic.ipBytesIn;
    status.ipBytesOut = traffic.ipBytesOut;
    status.datagramsIn = traffic.transport.datagramsReceived;
    status.datagramsOut = traffic.transport.datagramsSent;
  }
  if (auto counters = ReadPlugInCounters()) {
    status.fragmentsIn = counters->fragmentsIn;
    status.fragmentsOut = counters->fragmentsOut;
    status.decryptionFailures = counters->decryptionFailures;
    status.dropped["malformed"] = counters->droppedMalformed;
    status.dropped["unexpected"] = counters->droppedUnexpected;
    status.dropped["oversize"] = counters->droppedOversize;
    status.dropped["duplicate"] = counters->droppedDuplicate;
    status.keepAlivesEchoed = counters->keepAlivesEchoed;
    status.peer = std::string(counters->peer);
    // Activity figures only while the tunnel is up (direct or relay): that is when the watchdog counts.
    if (counters->connectionState == 2 || counters->connectionState == 3) {
      const InactivityFigures figures =
          InactivityFiguresAt(counters->nowTicks, counters->lastActivityTicks, counters->inactivityLimitTicks);
      status.secondsSinceLastDatagram = figures.secondsSinceLastDatagram;
      status.secondsUntilInactivityLimit = figures.secondsUntilInactivityLimit;
    } else {
      status.peer.clear();
    }
  }
  return status;
}

nlohmann::json ToJson(const TunnelStatus& s) {
  return nlohmann::json{
      {"name", s.name},
      {"state", s.state},
      {"path", s.path},
      {"server", s.server},
      {"peer", s.peer},
      {"connected_since", OrNull(s.connectedSince)},
      {"device", s.device},
      {"route", s.route},
      {"ip_packets_in", s.ipPacketsIn},
      {"ip_packets_out", s.ipPacketsOut},
      {"ip_bytes_in", s.ipBytesIn},
      {"ip_bytes_out", s.ipBytesOut},
      {"datagrams_in", s.datagramsIn},
      {"datagrams_out", s.datagramsOut},
      {"fragments_in", s.fragmentsIn},
      {"fragments_out", s.fragmentsOut},
      {"decryption_failures", s.decryptionFailures},
      {"dropped", s.dropped},
      {"keepalives_echoed", s.keepAlivesEchoed},
      {"seconds_since_last_datagram", OrNull(s.secondsSinceLastDatagram)},
      {"seconds_until_inactivity_limit", OrNull(s.secondsUntilInactivityLimit)},
  };
}

// A missing key or unsuitable type throws before the return, so the caller never receives a
// half-filled status.
TunnelStatus TunnelStatusFromJson(const nlohmann::json& j) {
  TunnelStatus s;
  s.name = j.at("name").get<std::string>();
  s.state = j.at("state").get<std::string>();
  s.path = j.at("path").get<std::string>();
  s.server = j.at("server").get<std::string>();
  s.peer = j.at("peer").get<std::string>();
  s.connectedSince = FromNullable<std::int64_t>(j.at("connected_since"));
  s.device = j.at("device").get<std::string>();
  s.route = j.at("route").get<std::string>();
  s.ipPacketsIn = j.at("ip_packets_in").get<std::uint64_t>();
  s.ipPacketsOut = j.at("ip_packets_out").get<std::uint64_t>();
  s.ipBytesIn = j.at("ip_bytes_in").get<std::uint64_t>();
  s.ipBytesOut = j.at("ip_bytes_out").get<std::uint64_t>();
  s.datagramsIn = j.at("datagrams_in").get<std::uint64_t>();
  s.datagramsOut = j.at("datagrams_out").get<std::uint64_t>();
  s.fragmentsIn = j.at("fragments_in").get<std::uint64_t>();
  s.fragmentsOut = j.at("fragments_out").get<std::uint64_t>();
  s.decryptionFailures = j.at("decryption_failures").get<std::uint64_t>();
  s.dropped = j.at("dropped").get<std::map<std::string, std::uint64_t>>();
  s.keepAlivesEchoed = j.at("keepalives_echoed").get<std::uint64_t>();
  s.secondsSinceLastDatagram = FromNullable<double>(j.at("seconds_since_last_datagram"));
  s.secondsUntilInactivityLimit = FromNullable<double>(j.at("seconds_until_inactivity_limit"));
  return s;
}

std::string FormatTunnelStatus(const TunnelStatus& s) {
  auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  std::uint64_t droppedTotal = 0;
  std::string reasons;
  // The map iterates in key order, so counts of malformed 2, unexpected 1 and oversize 0 print as
  // "3 (malformed 2, oversize 0, unexpected 1)".
  for (const auto& [reason, count] : s.dropped) {
    droppedTotal += count;
    reasons += (reasons.empty() ? "" : ", ") + reason + " " + std::to_string(count);
  }
  const std::vector<std::pair<std::string, std::string>> rows{
      {"tunnel", s.name},
      {"state", orDash(s.state)},
      {"path", orDash(s.path)},
      {"server", orDash(s.server)},
      {"peer", orDash(s.peer)},
      {"connected since", s.connectedSince ? UtcText(*s.connectedSince) : "-"},
      {"device", orDash(s.device)},
      {"route", orDash(s.route)},
      {"ip in", std::to_string(s.ipPacketsIn) + " packets, " + std::to_string(s.ipBytesIn) + " bytes"},
      {"ip out", std::to_string(s.ipPacketsOut) + " packets, " + std::to_string(s.ipBytesOut) + " bytes"},
      {"datagrams", std::to_string(s.datagramsIn) + " in, " + std::to_string(s.datagramsOut) + " out"},
      {"fragments", std::to_string(s.fragmentsIn) + " in, " + std::to_string(s.fragmentsOut) + " out"},
      {"decryption failures", std::to_string(s.decryptionFailures)},
      {"dropped", std::to_string(droppedTotal) + (reasons.empty() ? "" : " (" + reasons + ")")},
      {"keep-alives echoed", std::to_string(s.keepAlivesEchoed)},
      {"last datagram", SecondsText(s.secondsSinceLastDatagram, " ago")},
      {"inactivity limit", SecondsText(s.secondsUntilInactivityLimit, " left")},
  };
  // The longest label, "decryption failures", sets the width to 19, so "path" is followed by its
  // colon and 17 spaces. As width is at least as large as each label, the unsigned subtraction
  // below cannot wrap.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text;
  for (const auto& [label, value] : rows) {
    text += label + ":" + std::string(width + 2 - label.size(), ' ') + value + "\n";
  }
  return text;
}

std::string FormatTunnelTable(const std::vector<TunnelStatus>& statuses) {
  auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  // The heading is an ordinary first row, so it counts towards the column widths and is the whole
  // output when there are no statuses.
  std::vector<std::vector<std::string>> rows{{"NAME", "STATE", "PATH", "SERVER", "ROUTE", "CONNECTED SINCE", "IN", "OUT"}};
  for (const auto& s : statuses) {
    rows.push_back({s.name, orDash(s.state), orDash(s.path), orDash(s.server), orDash(s.route),
                    s.connectedSince ? UtcText(*s.connectedSince) : "-", std::to_string(s.ipBytesIn) + " B",
                    std::to_string(s.ipBytesOut) + " B"});
  }
  // Sized from the heading, so each status row needs the same eight cells in the same order; a
  // longer row would index past the end of widths.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell gets no padding, which keeps trailing spaces off the line; the others are
      // filled to the column width plus two.
      if (i + 1 < row.size()) line += std::string(widths[i] + 2 - row[i].size(), ' ');
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace halvoro
