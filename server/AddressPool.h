#pragma once
// The pool of session addresses of the forwarding server.
//
// The pool is an IPv4 prefix (such as 10.99.0.0/24). Its network and broadcast addresses are
// never used, its first host address is the server's own (the address of its TUN device), and
// every other host address goes to one authenticated session at a time. Addresses are handed out
// round-robin, so a freed address is reused as late as possible and packets still in flight to an
// ended session do not reach the next one. Not thread-safe: ClientPool guards it for the server.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace halvoro::server {

// The address every client gives itself (the channel's fixed address), host byte order.
inline constexpr std::uint32_t kClientInnerAddress = (172u << 24) | (26u << 16) | (24u << 8) | 1u;

struct Ipv4Prefix {
  std::uint32_t network = 0;  // host byte order, host bits zero
  int length = 0;

  std::string ToString() const;  // "a.b.c.d/len"
};

// "a.b.c.d/len" with 8 <= len <= 30 (at least the server and one client) and no host bits set;
// std::invalid_argument naming the fault otherwise.
Ipv4Prefix ParseIpv4Prefix(const std::string& text);

// Dotted-quad text of a host-order address.
std::string Ipv4Text(std::uint32_t address);

class AddressPool {
 public:
  explicit AddressPool(Ipv4Prefix prefix);

  const Ipv4Prefix& Prefix() const noexcept { return prefix_; }
  std::uint32_t ServerAddress() const noexcept { return prefix_.network + 1; }
  // Addresses that sessions can hold at once.
  std::size_t Capacity() const noexcept { return last_ - first_ + 1; }
  std::size_t InUse() const noexcept { return used_.size(); }

  // A free client address, or nothing when the pool is exhausted.
  std::optional<std::uint32_t> Acquire();
  // Gives an acquired address back; other addresses are ignored.
  void Release(std::uint32_t address);

 private:
  Ipv4Prefix prefix_;
  std::uint32_t first_;  // first client address: the one after the server's
  std::uint32_t last_;   // last client address: the one before the broadcast address
  std::uint32_t next_;   // where the search for a free address starts
  std::set<std::uint32_t> used_;
};

}  // namespace halvoro::server
