#include "platform/linux/NameServerSetting.h"

#include <arpa/inet.h>

#include <algorithm>

namespace platform::vpn {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool NumericAddress(const std::string& text) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address. Host names and empty text
  // fail both calls.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::optional<NameServerSetting> ParseNameServerSetting(std::string_view text, std::string& error) {
  const std::string_view whole = Trimmed(text);
  if (whole == "auto") return NameServerSetting{};
  if (whole == "off") return NameServerSetting{NameServerSetting::Mode::Off, {}};
  NameServerSetting setting{NameServerSetting::Mode::Fixed, {}};
  std::string_view rest = whole;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string address(Trimmed(rest.substr(0, comma)));
    if (!NumericAddress(address)) {
      error = "dns must be auto, off or name server addresses separated by commas (1.1.1.1,2606:4700:4700::1111); \"" +
              address + "\" is no IPv4 or IPv6 address";
      return std::nullopt;
    }
    // Repeats are found by comparing text, so "::1" and "0::1" count as two addresses.
    if (std::find(setting.addresses.begin(), setting.addresses.end(), address) == setting.addresses.end()) {
      setting.addresses.push_back(address);
    }
    // Has to come before the removal below: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return setting;
}

std::string Describe(const NameServerSetting& setting) {
  switch (setting.mode) {
    case NameServerSetting::Mode::Auto:
      return "auto";
    case NameServerSetting::Mode::Off:
      return "off";
    case NameServerSetting::Mode::Fixed:
      break;
  }
  std::string text;
  for (const auto& address : setting.addresses) text += (text.empty() ? "" : ",") + address;
  return text;
}

std::vector<std::string> ChooseNameServers(const NameServerSetting& setting, const std::vector<std::string>& tunnelServers,
                                           bool defaultRouteInTunnel) {
  switch (setting.mode) {
    case NameServerSetting::Mode::Auto:
      return defaultRouteInTunnel ? tunnelServers : std::vector<std::string>{};
    case NameServerSetting::Mode::Off:
      return {};
    case NameServerSetting::Mode::Fixed:
      return setting.addresses;
  }
  // Reached only when mode holds a value outside the enumeration.
  return {};
}

}  // namespace platform::vpn
