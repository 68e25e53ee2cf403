#pragma once
// Text to number the way the tunnel reads its ports and the route mask: leading whitespace and
// one sign are allowed, decimal digits are read as far as they go and the rest is ignored.
//   no digit                         -> std::invalid_argument "invalid stoi argument"
//   outside the signed 32-bit range  -> std::out_of_range "stoi argument out of range"
#include <cstdint>
#include <string_view>

namespace Vellicor {

std::int32_t StoiLike(std::string_view text);
std::int32_t StoiLike(std::u16string_view text);  // converted to UTF-8 first

// A port: StoiLike, keeping the low 16 bits (65536 -> 0, -1 -> 65535).
std::uint16_t ParsePortNumber(std::string_view text);
std::uint16_t ParsePortNumber(std::u16string_view text);

}  // namespace Vellicor
