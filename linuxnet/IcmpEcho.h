#pragma once
// ICMP echo inside IPv4 packets: requests built and replies read (the client shows round trips
// through the tunnel), and requests answered (the server's echo mode). Pure; no system calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvoro::linuxnet {

using Ipv4Address = std::array<std::uint8_t, 4>;

// An echo request from `source` to `destination` (20-byte IP header, TTL 64, identification =
// sequence) carrying `payloadSize` bytes of 'a'..'z', with both checksums set.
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

// When `packet` is a well-formed, unfragmented IPv4 ICMP echo request (type 8, code 0) with valid
// checksums, its echo reply: addresses swapped, TTL 64, type 0, both checksums recomputed, the
// identifier, sequence number and data unchanged. Otherwise nothing. Bytes past the IP total
// length are not part of the packet and are dropped.
std::optional<std::vector<std::uint8_t>> MakeEchoReply(std::span<const std::uint8_t> packet);

}  // namespace halvoro::linuxnet
