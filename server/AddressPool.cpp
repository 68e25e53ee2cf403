#include "server/AddressPool.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace halvoro::server {

std::string Ipv4Text(std::uint32_t address) {
  in_addr in{};
  in.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::string Ipv4Prefix::ToString() const { return Ipv4Text(network) + "/" + std::to_string(length); }

Ipv4Prefix ParseIpv4Prefix(const std::string& text) {
  const auto slash = text.find('/');
  const std::string lengthText = slash == std::string::npos ? "" : text.substr(slash + 1);
  in_addr in{};
  if (slash == std::string::npos || inet_pton(AF_INET, text.substr(0, slash).c_str(), &in) != 1 ||
      lengthText.empty() || lengthText.size() > 2 || lengthText.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("client pool \"" + text + "\" is not an IPv4 prefix such as 10.99.0.0/24");
  }
  const int length = std::stoi(lengthText);
  if (length < 8 || length > 30) {
    throw std::invalid_argument("client pool \"" + text + "\": the prefix length must be between 8 and 30");
  }
  const std::uint32_t address = ntohl(in.s_addr);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - length);
  if ((address & ~mask) != 0) {
    throw std::invalid_argument("client pool \"" + text + "\" has host bits set (did you mean " +
                                Ipv4Prefix{address & mask, length}.ToString() + "?)");
  }
  return Ipv4Prefix{address, length};
}

AddressPool::AddressPool(Ipv4Prefix prefix) : prefix_(prefix) {
  const std::uint32_t size = std::uint32_t{1} << (32 - prefix.length);
  first_ = prefix.network + 2;         // network address, then the server's
  last_ = prefix.network + size - 2;   // then the broadcast address
  next_ = first_;
}

std::optional<std::uint32_t> AddressPool::Acquire() {
  if (used_.size() >= Capacity()) return std::nullopt;
  // Some address at or after next_ (wrapping) is free; at most InUse() addresses are skipped.
  std::uint32_t candidate = next_;
  while (used_.count(candidate) != 0) candidate = candidate == last_ ? first_ : candidate + 1;
  used_.insert(candidate);
  next_ = candidate == last_ ? first_ : candidate + 1;
  return candidate;
}

void AddressPool::Release(std::uint32_t address) { used_.erase(address); }

}  // namespace halvoro::server
