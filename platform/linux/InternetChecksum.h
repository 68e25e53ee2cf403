#pragma once
// The Internet checksum (RFC 1071) as the TUN offload code needs it: sums that chain over a
// pseudo-header and a segment, and the final complement. Pure; no system calls.
#include <cstdint>
#include <span>

namespace platform::linuxnet {

// The 16-bit one's-complement sum of `bytes` read as big-endian words (an odd last byte padded
// with a zero byte), added to `initial`, itself such a sum. Not complemented. Sums chain:
// OnesComplementSum(b, OnesComplementSum(a)) is the sum of a followed by b when a has an even
// length.
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint16_t initial = 0) noexcept;

// The checksum to store for bytes whose sum (with the checksum field zero) is `sum`.
inline std::uint16_t ChecksumFromSum(std::uint16_t sum) noexcept { return static_cast<std::uint16_t>(~sum); }

// The checksum of `bytes` (with the checksum field zero, or the field included to verify: a
// correct packet then gives 0).
inline std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) noexcept {
  return ChecksumFromSum(OnesComplementSum(bytes));
}

}  // namespace platform::linuxnet
