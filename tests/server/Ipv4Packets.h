#pragma once
// Builders of IPv4 test packets with every checksum computed in full, the reference that the
// incremental updates of the address translation are compared with.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "Vellicor/protocol/Bytes.h"
#include "linuxnet/Checksum.h"

namespace halvoro::server::test {

using Vellicor::Bytes;
using Vellicor::ByteView;

inline constexpr std::uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

inline void Put16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

inline void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  Put16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
  Put16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

inline std::uint16_t Get16(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

inline std::uint32_t Get32(ByteView bytes, std::size_t offset) {
  return (std::uint32_t{Get16(bytes, offset)} << 16) | Get16(bytes, offset + 2);
}

inline constexpr std::uint32_t Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// The checksum of a TCP or UDP segment with its pseudo-header (the checksum field taken as zero).
inline std::uint16_t TransportChecksum(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, Bytes segment,
                                       std::size_t checksumOffset) {
  Put16(segment, checksumOffset, 0);
  Bytes covered(12);
  Put32(covered, 0, src);
  Put32(covered, 4, dst);
  covered[9] = protocol;
  Put16(covered, 10, static_cast<std::uint16_t>(segment.size()));
  covered.insert(covered.end(), segment.begin(), segment.end());
  return linuxnet::InternetChecksum(covered);
}

inline Bytes Udp(std::uint32_t src, std::uint32_t dst, ByteView payload, bool checksum = true,
                 std::uint16_t srcPort = 40000, std::uint16_t dstPort = 53) {
  // Sized once and the payload copied in (GCC 12 sees a bogus overflow in an insert behind a
  // vector of known size once a unity build inlines this).
  Bytes segment(8 + payload.size());
  Put16(segment, 0, srcPort);
  Put16(segment, 2, dstPort);
  Put16(segment, 4, static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), segment.begin() + 8);
  if (checksum) {
    const std::uint16_t sum = TransportChecksum(src, dst, kUdp, segment, 6);
    Put16(segment, 6, sum == 0 ? 0xFFFF : sum);
  }
  return segment;
}

// A TCP segment; `options` (a multiple of 4 bytes) stand between the fixed header and the payload.
inline Bytes Tcp(std::uint32_t src, std::uint32_t dst, ByteView payload, std::uint8_t flags = 0x18,
                 std::uint16_t srcPort = 40001, std::uint16_t dstPort = 443, std::uint32_t seq = 0x01020304,
                 ByteView options = {}) {
  const std::size_t headerLength = 20 + options.size();
  Bytes segment(headerLength + payload.size());  // sized once, as in Udp
  Put16(segment, 0, srcPort);
  Put16(segment, 2, dstPort);
  Put32(segment, 4, seq);
  segment[12] = static_cast<std::uint8_t>((headerLength / 4) << 4);
  segment[13] = flags;
  Put16(segment, 14, 65535);
  std::copy(options.begin(), options.end(), segment.begin() + 20);
  std::copy(payload.begin(), payload.end(), segment.begin() + static_cast<std::ptrdiff_t>(headerLength));
  Put16(segment, 16, TransportChecksum(src, dst, kTcp, segment, 16));
  return segment;
}

// An ICMP message: type, code, four bytes of "rest of header", body; checksum over all of it.
inline Bytes Icmp(std::uint8_t type, std::uint8_t code, std::uint32_t rest, ByteView body) {
  Bytes message(8 + body.size());  // sized once, as in Udp
  message[0] = type;
  message[1] = code;
  Put32(message, 4, rest);
  std::copy(body.begin(), body.end(), message.begin() + 8);
  Put16(message, 2, linuxnet::InternetChecksum(message));
  return message;
}

struct IpFields {
  IpFields(std::uint8_t protocol, std::uint32_t src, std::uint32_t dst, Bytes options = {}, std::uint16_t fragment = 0)
      : protocol(protocol), src(src), dst(dst), options(std::move(options)), fragment(fragment) {}
  std::uint8_t protocol;
  std::uint32_t src;
  std::uint32_t dst;
  Bytes options;           // a multiple of 4 bytes
  std::uint16_t fragment;  // flags and offset word (0x2000: more fragments)
};

inline Bytes Ipv4(const IpFields& f, ByteView payload) {
  const std::size_t headerLength = 20 + f.options.size();
  Bytes packet(headerLength);
  packet[0] = static_cast<std::uint8_t>(0x40 | (headerLength / 4));
  Put16(packet, 2, static_cast<std::uint16_t>(headerLength + payload.size()));
  Put16(packet, 4, 0x1234);
  Put16(packet, 6, f.fragment);
  packet[8] = 64;
  packet[9] = f.protocol;
  Put32(packet, 12, f.src);
  Put32(packet, 16, f.dst);
  std::copy(f.options.begin(), f.options.end(), packet.begin() + 20);
  Put16(packet, 10, linuxnet::InternetChecksum(packet));
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// A fragment of a whole IPv4 packet (header without options): `length` payload bytes from
// `offset` (a multiple of 8), more fragments flagged when asked.
inline Bytes Fragment(const Bytes& whole, std::size_t offset, std::size_t length, bool more) {
  const std::size_t headerLength = std::size_t{whole[0] & 0x0Fu} * 4;
  Bytes header(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(headerLength));
  Put16(header, 2, static_cast<std::uint16_t>(headerLength + length));
  Put16(header, 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  Put16(header, 10, 0);
  Put16(header, 10, linuxnet::InternetChecksum(header));
  const auto begin = whole.begin() + static_cast<std::ptrdiff_t>(headerLength + offset);
  header.insert(header.end(), begin, begin + static_cast<std::ptrdiff_t>(length));
  return header;
}

// Bytes 0..n-1 in a pattern, of any length (odd ones included).
inline Bytes Payload(std::size_t n, std::uint8_t seed = 7) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

}  // namespace halvoro::server::test
