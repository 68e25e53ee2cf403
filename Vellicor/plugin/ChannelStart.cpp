/*
 * Gathers the client address, one IPv4 route and the name servers, then starts the channel with
 * them in a single last call. A failure while these are being built, such as a mask that does not
 * parse, therefore leaves the channel unstarted.
 */
#include "Vellicor/plugin/ChannelStart.h"

#include <string>
#include <vector>

#include "Vellicor/protocol/NumberText.h"

namespace Vellicor {

using platform::net::HostName;
using namespace platform::vpn;

namespace {
constexpr char16_t kClientAddress[] = u"172.26.24.1";
constexpr char16_t kDefaultRoute[] = u"0.0.0.0";
constexpr std::uint32_t kMtu = 1500;
constexpr std::uint32_t kMaxFrame = 65535;
}  // namespace

int ComputePrefixLength(const platform::hstring& mask) {
  const std::string text = platform::ToUtf8(mask);
  int total = 0;
  std::size_t start = 0;
  // Pieces as successive line reads with '.' as the delimiter: a trailing '.' gives no extra piece.
  while (start < text.size()) {
    std::size_t dot = text.find('.', start);
    std::size_t end = dot == std::string::npos ? text.size() : dot;
    auto bits = static_cast<std::uint8_t>(StoiLike(std::string_view(text).substr(start, end - start)) & 0xFF);
    for (int bit = 7; bit >= 0 && (bits >> bit) & 1; --bit) ++total;
    start = end + 1;
  }
  return total;
}

void ConfigureAndStartChannel(HVVPNService& service, VpnChannel& channel) {
  std::vector<HostName> clientAddresses{HostName(kClientAddress)};

  // Route and mask are read from this one local object, which also keeps the reference below
  // valid.
  const HVVPNService::Settings settings = service.settings();
  const platform::hstring& route = settings.route;
  VpnRouteAssignment routes;
  if (route == kDefaultRoute) {
    // Prefix length 0 matches every IPv4 address; routeSubnet is not parsed here, so its text
    // cannot raise.
    routes.Ipv4InclusionRoutes().emplace_back(HostName(kDefaultRoute), 0);
  } else {
    routes.Ipv4InclusionRoutes().emplace_back(HostName(route), static_cast<std::uint8_t>(ComputePrefixLength(settings.routeSubnet)));
  }

  VpnDomainNameAssignment names;
  names.DomainNameList().emplace_back(u".", VpnDomainNameType::Suffix,
                                      std::vector<HostName>{HostName(u"8.8.8.8"), HostName(u"8.8.4.4")},
                                      std::vector<HostName>{});

  channel.StartExistingTransports(std::move(clientAddresses), {}, nullptr, routes, names, kMtu, kMaxFrame, false);
}

}  // namespace Vellicor
