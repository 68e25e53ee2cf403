#pragma once
// A UDP endpoint (IPv4 address and port), the key of a client session.
#include <netinet/in.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace halvoro::linuxnet {

struct Endpoint {
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;

  auto operator<=>(const Endpoint&) const = default;

  std::string AddressText() const;  // dotted quad
  std::string ToString() const;     // "a.b.c.d:port"

  sockaddr_in ToSockaddr() const;
  static Endpoint FromSockaddr(const sockaddr_in& address);
  // Numeric IPv4 text only; throws std::invalid_argument otherwise.
  static Endpoint Parse(const std::string& address, std::uint16_t port);
};

// "a.b.c.d:port" (numeric, as Endpoint::ToString writes it); nothing for anything else.
std::optional<Endpoint> ParseEndpointText(const std::string& text);

}  // namespace halvoro::linuxnet
