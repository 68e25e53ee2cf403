#pragma once
// Interface addresses, links, routes and policy rules through rtnetlink (libnl-route-3), never by
// running `ip`. Every function raises platform::PlatformError with a message that names the operation, the
// object (in `ip` notation) and the kernel's reason.
//
// Idempotence: an add that finds the same object already there (EEXIST) succeeds, and a delete
// that finds nothing to delete (ENOENT, ESRCH, libnl's NLE_OBJ_NOTFOUND) succeeds, so undo steps
// can run twice and after a crash.
//
// Thread safety: one NetlinkSocket per thread at a time; separate sockets are independent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct nl_sock;

namespace halvoro::linuxnet {

// An address with a prefix length, IPv4 ("10.0.0.0", 8) or IPv6 ("::", 0); the family follows
// from the text (a ':' means IPv6).
struct IpPrefix {
  std::string address;
  std::uint8_t length = 0;
  bool IsIpv6() const { return address.find(':') != std::string::npos; }
  std::string ToString() const { return address + "/" + std::to_string(length); }
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

enum class RouteType : std::uint8_t { Unicast, Unreachable, Throw };

// A route in `table`. Unicast routes leave through `ifindex`; unreachable routes (refused) and
// throw routes (the lookup goes on with the next rule) have no device.
struct RouteSpec {
  IpPrefix destination;
  RouteType type = RouteType::Unicast;
  int ifindex = 0;
  std::uint32_t table = 0;
  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

enum class RuleAction : std::uint8_t { Lookup, Unreachable };

// A policy rule: at `priority`, packets of `ipv6 ? AF_INET6 : AF_INET` (that carry `mark` under
// `markMask`, when set) look up `table` (Lookup) or are refused (Unreachable). With
// `suppressPrefixLength` set, a lookup result whose prefix is that long or shorter is ignored
// (`suppress_prefixlength 0` keeps every route of the table but its default route).
struct RuleSpec {
  bool ipv6 = false;
  std::uint32_t priority = 0;
  RuleAction action = RuleAction::Lookup;
  std::uint32_t table = 0;
  std::optional<std::uint32_t> mark;
  std::uint32_t markMask = 0xffffffff;
  std::optional<std::uint8_t> suppressPrefixLength;
  // When set, only UDP packets from this local port match ("ipproto udp sport N").
  std::optional<std::uint16_t> udpSourcePort;
  // When set (prefix length above 0), only packets to this prefix match ("to 10.0.0.0/8").
  std::optional<IpPrefix> destination;
  friend bool operator==(const RuleSpec&, const RuleSpec&) = default;
};

// `ip route` / `ip rule` style descriptions, used in messages and tests:
// "unreachable ::/0 table 18518", "throw 10.1.0.0/16 table 18518", "0.0.0.0/0 dev tun0 table 18518",
// "-4 rule 5440: fwmark 0x480000/0xff0000 lookup 254", "-4 rule 5451: ipproto udp sport 4550 lookup 254".
std::string Describe(const RouteSpec& route);
std::string Describe(const RuleSpec& rule);

// An rtnetlink socket. Connecting fails with platform::PlatformError (platform::E_FAIL).
class NetlinkSocket {
 public:
  NetlinkSocket();
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  nl_sock* get() const { return socket_; }

 private:
  nl_sock* socket_ = nullptr;
};

// Assigns `address` (IPv4, with its prefix length) to the interface `ifindex`.
void AddAddress(NetlinkSocket& socket, int ifindex, const IpPrefix& address);
// Sets the interface's MTU.
void SetMtu(NetlinkSocket& socket, int ifindex, std::uint32_t mtu);
// Sets the interface administratively up.
void SetLinkUp(NetlinkSocket& socket, int ifindex);

void AddRoute(NetlinkSocket& socket, const RouteSpec& route);
void DeleteRoute(NetlinkSocket& socket, const RouteSpec& route);

void AddRule(NetlinkSocket& socket, const RuleSpec& rule);
void DeleteRule(NetlinkSocket& socket, const RuleSpec& rule);

// Deletes every rule of both families whose priority lies in [firstPriority, lastPriority]: what a
// killed process left behind. Returns how many it deleted; tries every one even when some fail,
// then raises one platform::PlatformError with the failures joined.
std::size_t DeleteRulesInPriorityRange(NetlinkSocket& socket, std::uint32_t firstPriority,
                                       std::uint32_t lastPriority);

// The rules of both families with priorities in [firstPriority, lastPriority], as Describe gives
// them, in kernel order (tests and diagnostics).
std::vector<std::string> ListRulesInPriorityRange(NetlinkSocket& socket, std::uint32_t firstPriority,
                                                  std::uint32_t lastPriority);

// The routes of `table` in both families, as Describe gives them (tests and diagnostics).
std::vector<std::string> ListRoutesInTable(NetlinkSocket& socket, std::uint32_t table);

}  // namespace halvoro::linuxnet
