#include "tools/halvoro-server/Endpoint.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace halvoro::server {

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

}  // namespace halvoro::server
