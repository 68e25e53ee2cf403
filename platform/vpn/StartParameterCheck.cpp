/*
 * Copies the caller's host names, routes and domain names into plain texts and numbers, checking
 * them on the way. The steps run in a fixed order and a failed check throws at once, so the first
 * bad value decides the message and the caller never gets a partly filled result. The helpers are
 * told which address family to expect, because the IPv4 and IPv6 lists are kept apart throughout.
 */
#include "platform/vpn/StartParameterCheck.h"

#include <string>

#include "platform/foundation/PlatformError.h"
#include "platform/vpn/AddressLiteral.h"

namespace platform::vpn {
namespace {

[[noreturn]] void Reject(const std::string& message) { throw PlatformError(E_INVALIDARG, message); }

std::string Quoted(const hstring& text) { return "'" + ToUtf8(text) + "'"; }

// Keeps order and duplicates, and an empty list gives an empty result; whether that is acceptable
// is decided in CheckStartParameters, which sees both families.
std::vector<hstring> CheckClientAddresses(const std::vector<net::HostName>& addresses, bool ipv6) {
  std::vector<hstring> texts;
  for (const auto& address : addresses) {
    hstring text = address.RawName();
    if (!(ipv6 ? IsIpv6Literal(text) : IsIpv4Literal(text))) {
      Reject("The client address " + Quoted(text) + " is not an " + (ipv6 ? "IPv6" : "IPv4") + " address.");
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<RouteParameters> CheckRoutes(const std::vector<VpnRoute>& routes, bool ipv6) {
  // The prefix may cover the whole address: an IPv4 route with 32 passes and one with 33 is
  // rejected, while IPv6 goes up to 128. A prefix of 0, which matches every address, passes too.
  const unsigned maxPrefix = ipv6 ? 128 : 32;
  std::vector<RouteParameters> checked;
  for (const auto& route : routes) {
    hstring address = route.Address().RawName();
    if (!(ipv6 ? IsIpv6Literal(address) : IsIpv4Literal(address))) {
      Reject("The route address " + Quoted(address) + " is not an " + (ipv6 ? "IPv6" : "IPv4") + " address.");
    }
    if (route.PrefixSize() > maxPrefix) {
      Reject("The prefix size " + std::to_string(route.PrefixSize()) + " of the route " + Quoted(address) +
             " is larger than " + std::to_string(maxPrefix) + ".");
    }
    // The address is moved only here, because the messages above still quote it.
    checked.push_back({std::move(address), route.PrefixSize()});
  }
  return checked;
}

// Copies without checking, so web proxies may be given by name; name servers have been checked
// before they get here.
std::vector<hstring> Texts(const std::vector<net::HostName>& hosts) {
  std::vector<hstring> texts;
  for (const auto& host : hosts) texts.push_back(host.RawName());
  return texts;
}

std::vector<DomainNameParameters> CheckDomainNames(const std::vector<VpnDomainNameInfo>& names) {
  std::vector<DomainNameParameters> checked;
  for (const auto& info : names) {
    for (const auto& server : info.DnsServers()) {
      hstring text = server.RawName();
      // A name server may be of either family, whatever the client addresses are, but it must be
      // numeric.
      if (!IsIpv4Literal(text) && !IsIpv6Literal(text)) {
        Reject("The name server " + Quoted(text) + " is not an IP address.");
      }
    }
    checked.push_back({info.DomainName().RawName(), info.DomainNameType(), Texts(info.DnsServers()),
                       Texts(info.WebProxyServers())});
  }
  return checked;
}

}  // namespace

// Both limits are inclusive: 68 and 65535 pass, 67 and 65536 are rejected. The caller supplies the
// start of the message, so the same check can serve other MTU values.
void CheckMtu(std::uint32_t mtu, const std::string& what) {
  if (mtu < kMinimumMtu || mtu > kMaximumMtu) {
    Reject(what + " " + std::to_string(mtu) + " is outside " + std::to_string(kMinimumMtu) + " to " +
           std::to_string(kMaximumMtu) + ".");
  }
}

ChannelStartParameters CheckStartParameters(const std::vector<net::HostName>& assignedClientIPv4List,
                                            const std::vector<net::HostName>& assignedClientIPv6List,
                                            const std::shared_ptr<IInspectable>& vpnInterfaceId,
                                            const VpnRouteAssignment& routeScope,
                                            const VpnDomainNameAssignment& namespaceScope, std::uint32_t mtuSize,
                                            std::uint32_t maxFrameSize, bool reserved) {
  ChannelStartParameters parameters;
  parameters.clientIpv4Addresses = CheckClientAddresses(assignedClientIPv4List, false);
  parameters.clientIpv6Addresses = CheckClientAddresses(assignedClientIPv6List, true);
  // One family is enough, so this test has to wait until both lists are converted; either of them
  // alone may be empty.
  if (parameters.clientIpv4Addresses.empty() && parameters.clientIpv6Addresses.empty()) {
    Reject("The channel needs at least one client address.");
  }
  // Only the presence of an interface id is kept; the object itself is neither examined nor
  // stored.
  parameters.hasInterfaceId = vpnInterfaceId != nullptr;
  parameters.ipv4InclusionRoutes = CheckRoutes(routeScope.Ipv4InclusionRoutes(), false);
  parameters.ipv4ExclusionRoutes = CheckRoutes(routeScope.Ipv4ExclusionRoutes(), false);
  parameters.ipv6InclusionRoutes = CheckRoutes(routeScope.Ipv6InclusionRoutes(), true);
  parameters.ipv6ExclusionRoutes = CheckRoutes(routeScope.Ipv6ExclusionRoutes(), true);
  parameters.excludeLocalSubnets = routeScope.ExcludeLocalSubnets();
  parameters.domainNames = CheckDomainNames(namespaceScope.DomainNameList());
  CheckMtu(mtuSize, "The MTU");
  // Zero is the only frame size refused here. The value is not compared with the MTU, so 1400
  // passes beside an MTU of 1500.
  if (maxFrameSize == 0) Reject("The largest frame size must not be 0.");
  parameters.mtuSize = mtuSize;
  parameters.maxFrameSize = maxFrameSize;
  parameters.reserved = reserved;
  return parameters;
}

}  // namespace platform::vpn
