#pragma once
// The Internet checksum (RFC 1071) and its incremental update (RFC 1624): sums that chain over a
// pseudo-header and a segment, the final complement, and the update of a checksum after a field it
// covers changed, without a pass over the data. The one implementation of these sums: the
// protocol's MSS clamp, linuxnet's TUN offloads and ICMP echo, and the server's address
// translation all use it. Pure.
#include <cstddef>
#include <cstdint>
#include <span>

namespace Vellicor {

// The 16-bit one's-complement sum of `bytes` read as big-endian words (an odd last byte padded
// with a zero byte), added to `initial`, itself such a sum. Not complemented. Sums chain:
// OnesComplementSum(b, OnesComplementSum(a)) is the sum of a followed by b when a has an even
// length.
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint16_t initial = 0) noexcept;

// The one's complement sum of two such sums (end-around carry): the sum of two runs of bytes
// when the first has an even length. Adding `~word` takes a word's part out of a sum again.
inline std::uint16_t AddSums(std::uint16_t a, std::uint16_t b) noexcept {
  const std::uint32_t sum = std::uint32_t{a} + b;
  return static_cast<std::uint16_t>((sum & 0xFFFF) + (sum >> 16));
}

// The checksum to store for bytes whose sum (with the checksum field zero) is `sum`.
inline std::uint16_t ChecksumFromSum(std::uint16_t sum) noexcept { return static_cast<std::uint16_t>(~sum); }

// The checksum of `bytes` (with the checksum field zero, or the field included to verify: a
// correct packet then gives 0).
inline std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) noexcept {
  return ChecksumFromSum(OnesComplementSum(bytes));
}

// The checksum after a 16-bit word that it covers (at an even offset of the covered bytes) changed
// from `before` to `after`: HC' = ~(~HC + ~m + m'), RFC 1624 equation 3 (which, unlike equation 2,
// never turns a valid checksum into 0xFFFF when the sum of the data is not zero).
std::uint16_t ChecksumAfterWordChange(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) noexcept;

// The same for a 16-bit big-endian field at any `offset` of the covered bytes. At an odd offset
// its two bytes are the low byte of one word and the high byte of the next, so the field counts
// in the sum with its bytes swapped.
std::uint16_t ChecksumAfterFieldChange(std::uint16_t checksum, std::size_t offset, std::uint16_t before,
                                       std::uint16_t after) noexcept;

// The same for a 32-bit field (two words), such as an IPv4 address in a header or pseudo-header.
std::uint16_t ChecksumAfterAddressChange(std::uint16_t checksum, std::uint32_t before, std::uint32_t after) noexcept;

}  // namespace Vellicor
