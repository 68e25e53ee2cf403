/*
 * Turns a finished text event line into one JSON object by recognising its wording. JsonEventLine
 * walks the kinds table for the event name and level, then picks the client endpoint and pool
 * address out of the text with small scanners. The table depends on the exact wording of the
 * lines, so a reworded line falls back to the kind "message" or matches another row. No state is
 * kept between calls.
 */
#include "server/EventLogJson.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

namespace halvoro::server {
namespace {

// One row of the table; both text conditions must hold for the row to match.
struct EventKind {
  std::string_view prefix;    // the line starts with this text
  std::string_view contains;  // and holds this one (empty: anything)
  std::string_view event;
  std::string_view level;
};

// The server's event lines by their opening words; the first match wins, so longer prefixes of a
// shared start come first.
constexpr std::array kKinds{
    EventKind{"listening on ", "", "started", "info"},
    EventKind{"stopped", "", "stopped", "info"},
    EventKind{"SIGINT received", "", "signal", "info"},
    EventKind{"SIGTERM received", "", "signal", "info"},
    EventKind{"registration from ", " while its session is active", "end_probe", "warning"},
    EventKind{"registration from ", " refused: ", "registration_refused", "warning"},
    EventKind{"registration from ", "", "registration", "info"},
    EventKind{"client ", " answered; ", "end_refused", "warning"},
    EventKind{"client ", "", "authenticated", "info"},
    EventKind{"authentication from ", " refused: ", "auth_refused", "warning"},
    EventKind{"authentication from ", "", "auth_failed", "warning"},
    EventKind{"keep-alive echo from ", "", "keepalive_echo", "info"},
    EventKind{"keep-alive ", "", "keepalive", "info"},
    EventKind{"echo reply to ", "", "echo_reply", "info"},
    EventKind{"disconnect signal sent to ", "", "disconnect_sent", "info"},
    EventKind{"disconnect signal from ", " while its session is active", "end_probe", "warning"},
    EventKind{"disconnect signal from ", "", "disconnect_received", "info"},
    EventKind{"session ", " closed: ", "session_closed", "info"},
    EventKind{"session ", "", "session_expired", "info"},
    EventKind{"fragment from ", "", "reassembly_refused", "warning"},
    EventKind{"direct endpoint silent", "", "direct_ignored", "info"},
    EventKind{"dropped ", "", "dropped", "warning"},
    EventKind{"data from ", "", "data_failed", "warning"},
    EventKind{"reading from the packet device failed", "", "device_failed", "error"},
    EventKind{"forwarding a packet to a client failed", "", "forward_failed", "error"},
    EventKind{"forwarded ", "", "forwarding_summary", "info"},
    EventKind{"", " registration(s) expired without authenticating", "pending_expired", "info"},
    EventKind{"", " further event line(s) ", "lines_suppressed", "warning"},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a dotted IPv4 address followed by ":port" at `at`, or 0.
std::size_t EndpointLength(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (int part = 0; part < 4; ++part) {
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) ++i;
    if (i == start) return 0;
    if (part < 3) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
  }
  if (i >= text.size() || text[i] != ':') return 0;
  const std::size_t portStart = ++i;
  while (i < text.size() && IsDigit(text[i]) && i - portStart < 5) ++i;
  if (i == portStart || (i < text.size() && IsDigit(text[i]))) return 0;
  return i - at;
}

std::optional<std::string> FirstEndpoint(std::string_view line) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (!IsDigit(line[at]) || (at > 0 && (IsDigit(line[at - 1]) || line[at - 1] == '.'))) continue;
    if (const std::size_t length = EndpointLength(line, at)) return std::string(line.substr(at, length));
  }
  return std::nullopt;
}

// The pool address of "client A:P authenticated (..), address 10.99.0.2".
std::optional<std::string> PoolAddress(std::string_view line) {
  constexpr std::string_view marker = ", address ";
  // Searches from the end and takes everything after the last marker, so text added behind the
  // address would become part of it. A line without the marker yields no address.
  const std::size_t at = line.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(at + marker.size()));
}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = time.time_since_epoch();
  // floor rounds down even before 1970, which keeps the milliseconds within 0 to 999: a quarter
  // second before the epoch becomes second -1 and 750 ms, where a truncating cast would leave
  // -250.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so concurrent calls share no buffer. The years count
  // from 1900 and the months from 0, hence the additions below.
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::string JsonEventLine(std::string_view line, std::chrono::system_clock::time_point time) {
  // These values stand when no row matches.
  std::string_view event = "message";
  std::string_view level = "info";
  for (const EventKind& kind : kKinds) {
    // Searching for an empty string succeeds at position 0, so an empty `contains` accepts any
    // line with the right prefix. "registration from A refused: full" fails the row for an active
    // session and stops at registration_refused, before the general registration row.
    if (line.starts_with(kind.prefix) && line.find(kind.contains) != std::string_view::npos) {
      event = kind.event;
      level = kind.level;
      break;
    }
  }
  // The ordered variant keeps keys in insertion order; the default nlohmann::json would sort them
  // by name.
  nlohmann::ordered_json object;
  object["time"] = Rfc3339(time);
  object["level"] = level;
  object["event"] = event;
  // The listen line names the server's own endpoint; a line of no known kind may name anything.
  if (event != "started" && event != "message") {
    if (auto client = FirstEndpoint(line)) object["client"] = *client;
  }
  if (event == "authenticated") {
    if (auto address = PoolAddress(line)) object["address"] = *address;
  }
  object["message"] = line;
  // Lines may quote what a peer sent (a parser's message); bytes that are no UTF-8 become U+FFFD
  // instead of failing the line.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace halvoro::server
