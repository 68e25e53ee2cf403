#pragma once
// ICMP echo requests and replies inside IPv4 packets, for showing round trips through the tunnel.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvoro {

using Ipv4Address = std::array<std::uint8_t, 4>;

std::vector<std::uint8_t> BuildEchoRequest(Ipv4Address source, Ipv4Address destination, std::uint16_t identifier,
                                           std::uint16_t sequence, std::size_t payloadSize = 32);

struct EchoReply {
  Ipv4Address source{};
  Ipv4Address destination{};
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
};

// The reply carried by an IPv4 packet, when it is a well-formed ICMP echo reply with valid checksums.
std::optional<EchoReply> ParseEchoReply(std::span<const std::uint8_t> packet);

}  // namespace halvoro
