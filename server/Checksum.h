#pragma once
// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), as the address
// translation needs them: a header field changes, the checksums that cover it follow without a
// pass over the data.
#include <cstdint>

#include "Vellicor/protocol/Bytes.h"

namespace halvoro::server {

// The one's complement of the one's-complement sum of the bytes, read as big-endian 16-bit words;
// an odd last byte is padded with a zero byte.
std::uint16_t InternetChecksum(Vellicor::ByteView bytes) noexcept;

// The checksum after a 16-bit word that it covers (at an even offset of the covered bytes) changed
// from `before` to `after`: HC' = ~(~HC + ~m + m'), RFC 1624 equation 3 (which, unlike equation 2,
// never turns a valid checksum into 0xFFFF when the sum of the data is not zero).
std::uint16_t ChecksumAfterWordChange(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) noexcept;

// The same for a 32-bit field (two words), such as an IPv4 address in a header or pseudo-header.
std::uint16_t ChecksumAfterAddressChange(std::uint16_t checksum, std::uint32_t before, std::uint32_t after) noexcept;

}  // namespace halvoro::server
