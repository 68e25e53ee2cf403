#pragma once
// `halvoro-server status`: what a running server tells through its control socket: where it
// listens, its counters and every session. The JSON is built in the server process from a
// snapshot (atomic counters, sessions copied under the session lock) and printed by the asking
// process, as it is (--json) or as an aligned block.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/ReferenceServer.h"

namespace halvoro::server {

// The stable JSON shape (field names in the README). Sessions come in pages: at most `limit`
// whose endpoints follow `after`; "session_count" holds how many there are in all, and "next"
// the endpoint to ask after for the next page (null on the last).
inline constexpr std::size_t kStatusPageSize = 2000;
nlohmann::json CollectServerStatus(const ReferenceServer& server, bool forwarding,
                                   std::optional<linuxnet::Endpoint> after = std::nullopt,
                                   std::size_t limit = kStatusPageSize);

// The human block; std::out_of_range / nlohmann::json::exception for JSON of another shape.
std::string FormatServerStatus(const nlohmann::json& status);

// The control socket's name of the server on UDP port `port`: "server-<port>".
std::string ServerControlName(std::uint16_t port);

}  // namespace halvoro::server
