#pragma once
// What `halvoro up` checks before it starts anything: each check returns the message for the user
// (naming the flag) or nothing when the value is usable. The process exits with 2 on any of them.
#include <cstdint>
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
// --mtu (settings key `mtu`): the MTU of the TUN device, decimal digits from kMinimumMtu to
// kMaximumMtu. Above 1500 the server's device (MTU 1500) could not take the packets; below 576 an
// IPv4 host need not accept what it sends.
inline constexpr std::uint32_t kDefaultMtu = 1500;
inline constexpr std::uint32_t kMinimumMtu = 576;
inline constexpr std::uint32_t kMaximumMtu = 1500;
std::optional<std::string> CheckMtu(std::string_view text);
// The value of a --mtu that CheckMtu accepted.
std::uint32_t ParseMtu(std::string_view text);
// --host: not empty, and resolving to an IPv4 address as the platform's sockets resolve it.
std::optional<std::string> CheckHost(const std::string& host);

// The flag checks above that need no I/O, in the order of the flags: the first failure, if any.
std::optional<std::string> CheckUpFlags(const TunnelParams& params);

// The password from --password-file (when given), else from `namedPasswordFile` (the password
// file of `halvoro up NAME`) when that file exists, else from HALVORO_PASSWORD; checked. On failure
// `error` holds the message and the result is empty.
std::optional<std::string> ReadUpPassword(const std::string& passwordFile, std::string& error,
                                          const std::string& namedPasswordFile = "");

// `halvoro up NAME`: nothing when NAME can name a client (its control socket, its TUN device and
// its files), else the message.
std::optional<std::string> CheckClientName(const std::string& name);

// The folder of the clients' settings and password files: $HALVORO_CONFIG_DIR when set, else
// /etc/halvoro (the systemd unit's).
std::string ClientConfigDirectory();
// NAME.conf and NAME.password in that folder.
std::string SettingsFileOf(const std::string& name);
std::string PasswordFileOf(const std::string& name);

}  // namespace halvoro
