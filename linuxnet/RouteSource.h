#pragma once
// The route a host's datagrams take, watched through rtnetlink: which source address the kernel
// picks for a destination now (as `ip route get DEST mark M` asks), and whether anything that
// could change that answer (addresses, routes, rules, links) has changed since the last look.
#include <cstdint>
#include <optional>
#include <string>

#include "linuxnet/Netlink.h"

namespace halvoro::linuxnet {

// The source address (IPv4 text) the kernel would choose for a datagram to `destination` (an
// IPv4 literal) carrying the firewall mark `mark`; nothing when no route leads there or the
// request fails. Never throws for a missing route.
std::optional<std::string> RouteSourceTo(const std::string& destination, std::optional<std::uint32_t> mark);

// Listens for the kernel's IPv4 address, route and rule notifications and for link changes.
// TakeChanges never blocks. Not thread-safe: one owner.
class RouteChangeListener {
 public:
  RouteChangeListener();  // platform::PlatformError when the socket cannot be made
  ~RouteChangeListener();
  RouteChangeListener(const RouteChangeListener&) = delete;
  RouteChangeListener& operator=(const RouteChangeListener&) = delete;

  // True when a notification arrived since the last call (or some were lost: the kernel's
  // buffer overflowed, which counts as a change). Drains what is waiting.
  bool TakeChanges();

 private:
  nl_sock* socket_ = nullptr;
};

}  // namespace halvoro::linuxnet
