#include "linuxnet/Endpoint.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace halvoro::linuxnet {

std::string Endpoint::AddressText() const {
  in_addr in{};
  in.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::string Endpoint::ToString() const { return AddressText() + ":" + std::to_string(port); }

sockaddr_in Endpoint::ToSockaddr() const {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(port);
  return result;
}

Endpoint Endpoint::FromSockaddr(const sockaddr_in& address) {
  return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

Endpoint Endpoint::Parse(const std::string& address, std::uint16_t port) {
  in_addr in{};
  if (inet_pton(AF_INET, address.c_str(), &in) != 1) {
    throw std::invalid_argument("not a numeric IPv4 address: " + address);
  }
  return Endpoint{ntohl(in.s_addr), port};
}

std::optional<Endpoint> ParseEndpointText(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6) return std::nullopt;
  unsigned port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (port > 65535) return std::nullopt;
  try {
    return Endpoint::Parse(text.substr(0, colon), static_cast<std::uint16_t>(port));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace halvoro::linuxnet
