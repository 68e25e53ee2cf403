#pragma once
// Which name servers a TUN channel hands to the system: the `dns` setting of `halvoro up`.
//
//   auto   the name servers the tunnel brings, only when the tunnel takes the IPv4 default
//          route: with a narrower route the queries would leave outside the tunnel
//   off    none; the system's name resolution is left as it is
//   ADDR[,ADDR...]  exactly these (numeric IPv4 or IPv6), whatever the tunnel routes
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::vpn {

struct NameServerSetting {
  enum class Mode { Auto, Off, Fixed };
  Mode mode = Mode::Auto;
  std::vector<std::string> addresses;  // Fixed only: in order, without repeats

  bool operator==(const NameServerSetting&) const = default;
};

// Reads "auto", "off" or a comma-separated list of numeric addresses (blanks around each
// allowed). On a bad value the result is empty and `error` says why (without a program prefix).
std::optional<NameServerSetting> ParseNameServerSetting(std::string_view text, std::string& error);

// The setting as the user would write it.
std::string Describe(const NameServerSetting& setting);

// What to apply: `tunnelServers` are the ones the tunnel brings, `defaultRouteInTunnel` whether it
// takes the IPv4 default route.
std::vector<std::string> ChooseNameServers(const NameServerSetting& setting, const std::vector<std::string>& tunnelServers,
                                           bool defaultRouteInTunnel);

}  // namespace platform::vpn
