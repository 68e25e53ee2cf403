#pragma once
// What `halvoro up` checks before it starts anything: each check returns the message for the user
// (naming the flag) or nothing when the value is usable. The process exits with 2 on any of them.
#include <optional>
#include <string>
#include <string_view>

#include "tools/halvoro/ClientSession.h"

namespace halvoro {

// --port: decimal digits only, 1 to 65535.
std::optional<std::string> CheckPort(std::string_view text);
// --route: a numeric IPv4 address (four dotted numbers 0-255).
std::optional<std::string> CheckRoute(std::string_view text);
// --route-subnet: four dotted numbers 0-255 whose one bits come first (255.255.255.0).
std::optional<std::string> CheckRouteSubnet(std::string_view text);
// The password: not empty, and no NUL character, which the tunnel settings document (XML 1.0)
// cannot carry. `source` says where it came from ("--password-file pw.txt", "HALVORO_PASSWORD");
// the password itself never appears in the message.
std::optional<std::string> CheckPassword(std::string_view password, std::string_view source);
// --host: not empty, and resolving to an IPv4 address as the platform's sockets resolve it.
std::optional<std::string> CheckHost(const std::string& host);

// The flag checks above that need no I/O, in the order of the flags: the first failure, if any.
std::optional<std::string> CheckUpFlags(const TunnelParams& params);

// The password from --password-file (when given) or HALVORO_PASSWORD, checked. On failure
// `error` holds the message and the result is empty.
std::optional<std::string> ReadUpPassword(const std::string& passwordFile, std::string& error);

}  // namespace halvoro
