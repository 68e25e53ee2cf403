/*
 * Checks a datagram's first byte before casting it, so a returned code is one of the enumeration's
 * named values.
 */
#include "Vellicor/protocol/PacketCode.h"

#include <stdexcept>
#include <string>

namespace Vellicor {

bool IsPacketCode(std::uint8_t value) noexcept {
  switch (value) {
    // 5 is not a code, so a plain range test from 1 to 7 would accept too much.
    case 1: case 2: case 3: case 4: case 6: case 7:
      return true;
    default:
      return false;
  }
}

PacketCode ParsePacketCode(ByteView datagram) {
  if (datagram.empty()) {
    throw std::runtime_error("Datagram is empty.");
  }
  const std::uint8_t first = datagram[0];
  if (!IsPacketCode(first)) {
    throw std::runtime_error("Invalid packet code: " + std::to_string(first));
  }
  return static_cast<PacketCode>(first);
}

}  // namespace Vellicor
