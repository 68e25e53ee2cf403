#include "platform/linux/TunnelRoutingPlan.h"

#include <algorithm>

#include "platform/foundation/PlatformError.h"

namespace platform::vpn {

using halvoro::linuxnet::RuleSpec;
using halvoro::linuxnet::RuleAction;

using halvoro::linuxnet::RouteType;

namespace {

[[noreturn]] void NotCarried(const std::string& what) {
  throw PlatformError(E_NOTIMPL, "The TUN channel carries no " + what + ".");
}

RuleSpec Rule(bool ipv6, std::uint32_t priority, RuleAction action, std::uint32_t table) {
  RuleSpec rule;
  rule.ipv6 = ipv6;
  rule.priority = priority;
  rule.action = action;
  rule.table = table;
  return rule;
}

// Works on its own copy. 0x00480000 under 0x00ff0000 compares bits 16 to 23 only, so other bits
// set in a packet's mark do not stop the match.
RuleSpec Marked(RuleSpec rule) {
  rule.mark = kTransportFirewallMark;
  rule.markMask = kTransportFirewallMarkMask;
  return rule;
}

}  // namespace

TunnelRoutingPlan BuildTunnelRoutingPlan(const vpn::ChannelStartParameters& parameters, int ifindex,
                                         const NameServerSetting& dns) {
  if (!parameters.clientIpv6Addresses.empty()) NotCarried("IPv6 (an IPv6 client address was given)");
  if (!parameters.ipv6InclusionRoutes.empty() || !parameters.ipv6ExclusionRoutes.empty()) {
    NotCarried("IPv6 (an IPv6 route was given)");
  }
  // Refusing zero addresses as well as several is what makes front() below valid.
  if (parameters.clientIpv4Addresses.size() != 1) {
    NotCarried("other number of IPv4 client addresses than one (" +
               std::to_string(parameters.clientIpv4Addresses.size()) + " were given)");
  }

  TunnelRoutingPlan plan;
  plan.address = {ToUtf8(parameters.clientIpv4Addresses.front()), 32};
  plan.mtu = parameters.mtuSize;

  bool takesDefaultRoute = false;
  for (const auto& route : parameters.ipv4InclusionRoutes) {
    plan.routes.push_back({{ToUtf8(route.address), route.prefixSize}, RouteType::Unicast, ifindex, kTunnelRouteTable});
    takesDefaultRoute = takesDefaultRoute || route.prefixSize == 0;
  }
  for (const auto& route : parameters.ipv4ExclusionRoutes) {
    plan.routes.push_back({{ToUtf8(route.address), route.prefixSize}, RouteType::Throw, 0, kTunnelRouteTable});
  }

  constexpr std::uint32_t kMainTable = 254;
  std::uint32_t priority = kFirstRulePriority;
  plan.rules.push_back(Marked(Rule(false, priority++, RuleAction::Lookup, kMainTable)));
  plan.rules.push_back(Marked(Rule(false, priority++, RuleAction::Unreachable, 0)));
  // The main table's routes other than its default route: the machine's own networks.
  auto specificRoutesOfMain = [&priority](bool ipv6) {
    // Each call uses up a number through the captured reference: the rules run from 5440 to 5445
    // with a default route and from 5440 to 5442 without one.
    RuleSpec rule = Rule(ipv6, priority++, RuleAction::Lookup, kMainTable);
    // Length 0 discards only a match on a default route; a match on a /24 still decides.
    rule.suppressPrefixLength = 0;
    return rule;
  };
  if (takesDefaultRoute) plan.rules.push_back(specificRoutesOfMain(false));
  plan.rules.push_back(Rule(false, priority++, RuleAction::Lookup, kTunnelRouteTable));
  if (takesDefaultRoute) {
    plan.rules.push_back(specificRoutesOfMain(true));
    plan.rules.push_back(Rule(true, priority++, RuleAction::Unreachable, 0));
  }
  plan.takesDefaultRoute = takesDefaultRoute;

  std::vector<std::string> tunnelServers;
  for (const auto& name : parameters.domainNames) {
    for (const auto& server : name.dnsServers) {
      std::string text = ToUtf8(server);
      // Searching the list itself keeps first-seen order: A, B, A becomes A, B.
      if (std::find(tunnelServers.begin(), tunnelServers.end(), text) == tunnelServers.end()) {
        tunnelServers.push_back(std::move(text));
      }
    }
  }
  plan.nameServers = ChooseNameServers(dns, tunnelServers, takesDefaultRoute);
  return plan;
}

}  // namespace platform::vpn
