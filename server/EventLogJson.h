#pragma once
// The server's event lines as JSON, for log collectors (`halvoro-server --log-format json`).
//
// Each event line becomes one JSON object on one line:
//   {"time":"2026-12-16T20:13:48.123Z","level":"info","event":"registration",
//    "client":"127.0.0.1:4550","message":"registration from 127.0.0.1:4550 (client ...), ..."}
// "time" is UTC with milliseconds; "level" is "info", "warning" (a datagram or a client refused) or
// "error" (the server's own failure); "event" names the kind of line (table in EventLogJson.cpp;
// "message" for a line of no known kind); "client" is the first IPv4 endpoint that a line about a
// client names; "address" the pool address of an authentication in forwarding mode; "message" is
// the text line itself, unchanged, so nothing of the text format is lost.
#include <chrono>
#include <string>
#include <string_view>

namespace halvoro::server {

std::string JsonEventLine(std::string_view line, std::chrono::system_clock::time_point time);

}  // namespace halvoro::server
