#pragma once
// Reading and writing the fields of IP packets and of the virtio_net_hdr in front of them (TUN
// offloads): network-order fields of the packet, host-order fields of the header, and the TCP
// pseudo-header's sum.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Vellicor/protocol/NetworkOrder.h"
#include "linuxnet/Checksum.h"

namespace halvoro::linuxnet::fields {

// The packet's network-order fields: the protocol library's helpers (Vellicor/protocol/NetworkOrder.h).
using Vellicor::Load16;
using Vellicor::Load32;
using Vellicor::Store16;
using Vellicor::Store32;

// The virtio_net_hdr's 16-bit fields are in the host's order (legacy virtio, which TUN uses unless
// told otherwise with TUNSETVNETLE/BE).
inline std::uint16_t LoadHost16(const std::uint8_t* at) {
  std::uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
inline void StoreHost16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }

inline constexpr std::uint8_t kTcpProtocol = 6;

// The sum of the TCP pseudo-header of the IPv4 header at `ip` without its length word: the two
// addresses and the protocol. Read from the header as it stands, with no copy to sum.
inline std::uint16_t TcpPseudoHeaderSumWithoutLength(const std::uint8_t* ip) {
  return AddSums(OnesComplementSum(std::span(ip + 12, 8)), kTcpProtocol);
}

// The sum of the TCP pseudo-header (addresses of the IPv4 header at `ip`, protocol, length) for a
// TCP segment of `tcpLength` bytes.
inline std::uint16_t TcpPseudoHeaderSum(const std::uint8_t* ip, std::size_t tcpLength) {
  return AddSums(TcpPseudoHeaderSumWithoutLength(ip), static_cast<std::uint16_t>(tcpLength));
}

}  // namespace halvoro::linuxnet::fields
