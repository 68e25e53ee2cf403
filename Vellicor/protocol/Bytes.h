#pragma once
// The byte vector of the protocol (every packet, body, key and digest is one) and the views that
// let the data path pass bytes without copying them.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Vellicor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView AsBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view AsText(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace Vellicor
