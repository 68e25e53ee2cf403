#pragma once
// Reading and writing big-endian (network order) fields of packets: the protocol's MSS clamp and
// linuxnet's packet code (PacketFields.h) use these.
#include <cstdint>

namespace Vellicor {

inline std::uint16_t Load16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }
inline std::uint32_t Load32(const std::uint8_t* at) { return (std::uint32_t{Load16(at)} << 16) | Load16(at + 2); }
inline void Store16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
inline void Store32(std::uint8_t* at, std::uint32_t value) {
  Store16(at, static_cast<std::uint16_t>(value >> 16));
  Store16(at + 2, static_cast<std::uint16_t>(value));
}

}  // namespace Vellicor
