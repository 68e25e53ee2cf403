// rtnetlink requests through libnl-route-3: alloc an object, set its attributes, send it with
// NLM_F_EXCL, put it. Rules are sent as built requests so that attributes libnl has no setter for
// (FRA_SUPPRESS_PREFIXLEN) can be added.
#include "linuxnet/Netlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "platform/foundation/PlatformError.h"

namespace halvoro::linuxnet {

using platform::PlatformError;
using platform::E_FAIL;
using platform::E_OUTOFMEMORY;
using platform::E_INVALIDARG;

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};
using AddrPtr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using RtAddrPtr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using RulePtr = std::unique_ptr<rtnl_rule, Deleter<rtnl_rule, rtnl_rule_put>>;
using MsgPtr = std::unique_ptr<nl_msg, Deleter<nl_msg, nlmsg_free>>;
using CachePtr = std::unique_ptr<nl_cache, Deleter<nl_cache, nl_cache_free>>;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

[[noreturn]] void Fail(const std::string& what, int nlError) {
  std::string message = what + " failed: " + nl_geterror(nlError);
  if (nlError == -NLE_PERM || nlError == -NLE_NOACCESS) message += " (needs root or CAP_NET_ADMIN)";
  throw PlatformError(E_FAIL, message);
}

void Check(const std::string& what, int nlError) {
  if (nlError < 0) Fail(what, nlError);
}

// Deletes count as done when the object (or the device it hung on) is already gone.
bool IsGone(int nlError) { return nlError == -NLE_OBJ_NOTFOUND || nlError == -NLE_NODEV || nlError == -NLE_NOADDR; }

void* Required(void* object) {
  if (!object) throw PlatformError(E_OUTOFMEMORY, "Out of memory for a netlink request.");
  return object;
}

AddrPtr ParsePrefix(const IpPrefix& prefix) {
  nl_addr* parsed = nullptr;
  const int family = prefix.IsIpv6() ? AF_INET6 : AF_INET;
  const int error = nl_addr_parse(prefix.address.c_str(), family, &parsed);
  if (error < 0) throw PlatformError(E_INVALIDARG, "\"" + prefix.address + "\" is no IP address.");
  AddrPtr address(parsed);
  const unsigned maxLength = family == AF_INET6 ? 128 : 32;
  if (prefix.length > maxLength) {
    throw PlatformError(E_INVALIDARG, "The prefix length of " + prefix.ToString() + " is out of range.");
  }
  nl_addr_set_prefixlen(address.get(), prefix.length);
  return address;
}

std::string DeviceText(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name)) return name;
  return "#" + std::to_string(ifindex);
}

RoutePtr BuildRoute(const RouteSpec& spec) {
  RoutePtr route(static_cast<rtnl_route*>(Required(rtnl_route_alloc())));
  AddrPtr destination = ParsePrefix(spec.destination);
  rtnl_route_set_family(route.get(), spec.destination.IsIpv6() ? AF_INET6 : AF_INET);
  rtnl_route_set_table(route.get(), spec.table);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  Check("Setting a route's destination", rtnl_route_set_dst(route.get(), destination.get()));
  if (spec.type != RouteType::Unicast) {
    rtnl_route_set_type(route.get(), spec.type == RouteType::Throw ? RTN_THROW : RTN_UNREACHABLE);
  } else {
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
    auto* nexthop = static_cast<rtnl_nexthop*>(Required(rtnl_route_nh_alloc()));
    rtnl_route_nh_set_ifindex(nexthop, spec.ifindex);
    rtnl_route_add_nexthop(route.get(), nexthop);  // the route owns it from here
  }
  return route;
}

RulePtr BuildRule(const RuleSpec& spec) {
  RulePtr rule(static_cast<rtnl_rule*>(Required(rtnl_rule_alloc())));
  rtnl_rule_set_family(rule.get(), spec.ipv6 ? AF_INET6 : AF_INET);
  rtnl_rule_set_prio(rule.get(), spec.priority);
  if (spec.action == RuleAction::Unreachable) {
    rtnl_rule_set_action(rule.get(), FR_ACT_UNREACHABLE);
  } else {
    rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
    rtnl_rule_set_table(rule.get(), spec.table);
  }
  if (spec.mark) {
    rtnl_rule_set_mark(rule.get(), *spec.mark);
    rtnl_rule_set_mask(rule.get(), spec.markMask);
  }
  if (spec.udpSourcePort) {
    rtnl_rule_set_ipproto(rule.get(), IPPROTO_UDP);
    rtnl_rule_set_sport(rule.get(), *spec.udpSourcePort);
  }
  if (spec.destination) {
    AddrPtr destination = ParsePrefix(*spec.destination);
    Check("Setting a rule's destination", rtnl_rule_set_dst(rule.get(), destination.get()));
  }
  return rule;
}

// Sends a rule request (RTM_NEWRULE or RTM_DELRULE) with FRA_SUPPRESS_PREFIXLEN added when set.
int SendRule(NetlinkSocket& socket, const RuleSpec& spec, bool add) {
  RulePtr rule = BuildRule(spec);
  nl_msg* built = nullptr;
  int error = add ? rtnl_rule_build_add_request(rule.get(), NLM_F_EXCL, &built)
                  : rtnl_rule_build_delete_request(rule.get(), 0, &built);
  if (error < 0) return error;
  MsgPtr message(built);
  if (spec.suppressPrefixLength) {
    error = nla_put_u32(message.get(), FRA_SUPPRESS_PREFIXLEN, *spec.suppressPrefixLength);
    if (error < 0) return error;
  }
  error = nl_send_auto_complete(socket.get(), message.get());
  if (error < 0) return error;
  return nl_wait_for_ack(socket.get());
}

RuleSpec SpecOf(rtnl_rule* rule) {
  RuleSpec spec;
  spec.ipv6 = rtnl_rule_get_family(rule) == AF_INET6;
  spec.priority = rtnl_rule_get_prio(rule);
  spec.action = rtnl_rule_get_action(rule) == FR_ACT_UNREACHABLE ? RuleAction::Unreachable : RuleAction::Lookup;
  spec.table = rtnl_rule_get_table(rule);
  const std::uint32_t mark = rtnl_rule_get_mark(rule);
  const std::uint32_t mask = rtnl_rule_get_mask(rule);
  if (mark != 0 || (mask != 0 && mask != 0xffffffff)) {
    spec.mark = mark;
    spec.markMask = mask;
  }
  std::uint8_t protocol = 0;
  std::uint16_t portFirst = 0;
  std::uint16_t portLast = 0;
  if (rtnl_rule_get_ipproto(rule, &protocol) == 0 && protocol == IPPROTO_UDP &&
      rtnl_rule_get_sport(rule, &portFirst, &portLast) == 0 && portFirst == portLast) {
    spec.udpSourcePort = portFirst;
  }
  if (nl_addr* destination = rtnl_rule_get_dst(rule); destination && nl_addr_get_prefixlen(destination) > 0) {
    char text[INET6_ADDRSTRLEN + 8] = {};
    nl_addr2str(destination, text, sizeof text);
    std::string address = text;
    address = address.substr(0, address.find('/'));
    spec.destination = IpPrefix{address, static_cast<std::uint8_t>(nl_addr_get_prefixlen(destination))};
  }
  return spec;
}

template <class F>
void ForEachRuleInRange(NetlinkSocket& socket, std::uint32_t first, std::uint32_t last, F&& visit) {
  nl_cache* raw = nullptr;
  Check("Listing policy rules", rtnl_rule_alloc_cache(socket.get(), AF_UNSPEC, &raw));
  CachePtr cache(raw);
  for (nl_object* object = nl_cache_get_first(cache.get()); object; object = nl_cache_get_next(object)) {
    auto* rule = reinterpret_cast<rtnl_rule*>(object);
    const std::uint32_t priority = rtnl_rule_get_prio(rule);
    if (priority >= first && priority <= last) visit(rule);
  }
}

}  // namespace

std::string Describe(const RouteSpec& route) {
  std::string text = route.type == RouteType::Unreachable ? "unreachable " : route.type == RouteType::Throw ? "throw " : "";
  text += route.destination.ToString();
  if (route.type == RouteType::Unicast) text += " dev " + DeviceText(route.ifindex);
  return text + " table " + std::to_string(route.table);
}

std::string Describe(const RuleSpec& rule) {
  std::string text = std::string(rule.ipv6 ? "-6" : "-4") + " rule " + std::to_string(rule.priority) + ":";
  if (rule.mark) text += " fwmark " + Hex(*rule.mark) + "/" + Hex(rule.markMask);
  if (rule.destination) text += " to " + rule.destination->ToString();
  if (rule.udpSourcePort) text += " ipproto udp sport " + std::to_string(*rule.udpSourcePort);
  if (rule.action == RuleAction::Unreachable) return text + " unreachable";
  text += " lookup " + std::to_string(rule.table);
  if (rule.suppressPrefixLength) text += " suppress_prefixlength " + std::to_string(*rule.suppressPrefixLength);
  return text;
}

NetlinkSocket::NetlinkSocket() : socket_(nl_socket_alloc()) {
  if (!socket_) throw PlatformError(E_OUTOFMEMORY, "Out of memory for a netlink socket.");
  const int error = nl_connect(socket_, NETLINK_ROUTE);
  if (error < 0) {
    nl_socket_free(socket_);
    socket_ = nullptr;
    Fail("Opening a netlink socket", error);
  }
}

NetlinkSocket::~NetlinkSocket() {
  if (socket_) nl_socket_free(socket_);  // closes the connection too
}

void AddAddress(NetlinkSocket& socket, int ifindex, const IpPrefix& address) {
  const std::string what = "Adding address " + address.ToString() + " to " + DeviceText(ifindex);
  RtAddrPtr request(static_cast<rtnl_addr*>(Required(rtnl_addr_alloc())));
  AddrPtr local = ParsePrefix(address);
  rtnl_addr_set_ifindex(request.get(), ifindex);
  rtnl_addr_set_family(request.get(), address.IsIpv6() ? AF_INET6 : AF_INET);
  Check(what, rtnl_addr_set_local(request.get(), local.get()));
  rtnl_addr_set_prefixlen(request.get(), address.length);
  const int error = rtnl_addr_add(socket.get(), request.get(), NLM_F_EXCL);
  if (error < 0 && error != -NLE_EXIST) Fail(what, error);
}

namespace {
void ChangeLink(NetlinkSocket& socket, int ifindex, const std::string& what, void (*set)(rtnl_link*, unsigned),
                unsigned value) {
  LinkPtr original(static_cast<rtnl_link*>(Required(rtnl_link_alloc())));
  LinkPtr change(static_cast<rtnl_link*>(Required(rtnl_link_alloc())));
  rtnl_link_set_ifindex(original.get(), ifindex);
  set(change.get(), value);
  Check(what, rtnl_link_change(socket.get(), original.get(), change.get(), 0));
}
}  // namespace

void SetMtu(NetlinkSocket& socket, int ifindex, std::uint32_t mtu) {
  ChangeLink(socket, ifindex, "Setting the MTU of " + DeviceText(ifindex) + " to " + std::to_string(mtu),
             rtnl_link_set_mtu, mtu);
}

void SetLinkUp(NetlinkSocket& socket, int ifindex) {
  ChangeLink(socket, ifindex, "Setting " + DeviceText(ifindex) + " up", rtnl_link_set_flags, IFF_UP);
}

void AddRoute(NetlinkSocket& socket, const RouteSpec& route) {
  RoutePtr request = BuildRoute(route);
  const int error = rtnl_route_add(socket.get(), request.get(), NLM_F_EXCL);
  if (error < 0 && error != -NLE_EXIST) Fail("Adding route " + Describe(route), error);
}

void DeleteRoute(NetlinkSocket& socket, const RouteSpec& route) {
  RoutePtr request = BuildRoute(route);
  const int error = rtnl_route_delete(socket.get(), request.get(), 0);
  if (error < 0 && !IsGone(error)) Fail("Deleting route " + Describe(route), error);
}

void AddRule(NetlinkSocket& socket, const RuleSpec& rule) {
  const int error = SendRule(socket, rule, true);
  if (error < 0 && error != -NLE_EXIST) Fail("Adding policy rule " + Describe(rule), error);
}

void DeleteRule(NetlinkSocket& socket, const RuleSpec& rule) {
  const int error = SendRule(socket, rule, false);
  if (error < 0 && !IsGone(error)) Fail("Deleting policy rule " + Describe(rule), error);
}

std::size_t DeleteRulesInPriorityRange(NetlinkSocket& socket, std::uint32_t firstPriority,
                                       std::uint32_t lastPriority) {
  std::vector<RulePtr> found;
  ForEachRuleInRange(socket, firstPriority, lastPriority, [&](rtnl_rule* rule) {
    nl_object_get(reinterpret_cast<nl_object*>(rule));
    found.emplace_back(rule);
  });
  std::size_t deleted = 0;
  std::string failures;
  for (const auto& rule : found) {
    // The dumped rule carries every attribute the kernel reported, so it matches exactly itself.
    const int error = rtnl_rule_delete(socket.get(), rule.get(), 0);
    if (error >= 0) {
      ++deleted;
    } else if (!IsGone(error)) {
      if (!failures.empty()) failures += "; ";
      failures += Describe(SpecOf(rule.get())) + ": " + nl_geterror(error);
    }
  }
  if (!failures.empty()) throw PlatformError(E_FAIL, "Deleting leftover policy rules failed: " + failures);
  return deleted;
}

std::vector<std::string> ListRulesInPriorityRange(NetlinkSocket& socket, std::uint32_t firstPriority,
                                                  std::uint32_t lastPriority) {
  std::vector<std::string> rules;
  ForEachRuleInRange(socket, firstPriority, lastPriority,
                     [&](rtnl_rule* rule) { rules.push_back(Describe(SpecOf(rule))); });
  return rules;
}

std::vector<std::string> ListRoutesInTable(NetlinkSocket& socket, std::uint32_t table) {
  nl_cache* raw = nullptr;
  Check("Listing routes", rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &raw));
  CachePtr cache(raw);
  std::vector<std::string> routes;
  for (nl_object* object = nl_cache_get_first(cache.get()); object; object = nl_cache_get_next(object)) {
    auto* route = reinterpret_cast<rtnl_route*>(object);
    if (rtnl_route_get_table(route) != table) continue;
    RouteSpec spec;
    spec.table = table;
    nl_addr* destination = rtnl_route_get_dst(route);
    char text[INET6_ADDRSTRLEN + 8] = {};
    if (destination) nl_addr2str(destination, text, sizeof text);
    // nl_addr2str writes "none" for an empty address and omits a full-length prefix.
    const bool ipv6 = rtnl_route_get_family(route) == AF_INET6;
    std::string address = text;
    if (address == "none" || address.empty()) address = ipv6 ? "::" : "0.0.0.0";
    if (auto slash = address.find('/'); slash != std::string::npos) address.resize(slash);
    spec.destination = {address, static_cast<std::uint8_t>(destination ? nl_addr_get_prefixlen(destination) : 0)};
    if (rtnl_route_get_type(route) == RTN_UNREACHABLE) {
      spec.type = RouteType::Unreachable;
    } else if (rtnl_route_get_type(route) == RTN_THROW) {
      spec.type = RouteType::Throw;
    } else if (rtnl_route_get_nnexthops(route) > 0) {
      spec.ifindex = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0));
    }
    routes.push_back(Describe(spec));
  }
  return routes;
}

}  // namespace halvoro::linuxnet
