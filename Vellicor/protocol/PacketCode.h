#pragma once
// The one-byte code at the start of every tunnel datagram.
#include <cstdint>

#include "Vellicor/protocol/Bytes.h"

namespace Vellicor {

enum class PacketCode : std::uint8_t {
  AuthRequest = 1,       // client: sealed ClientAuthRequest
  AuthResponse = 2,      // server: body not examined
  Data = 3,              // both: fragment header and one fragment of a sealed IP packet
  Registration = 4,      // client: registration request in clear; server: registration response
  KeepAlive = 6,         // server: opaque; the connected client echoes it unchanged
  DisconnectSignal = 7,  // both: client sends the disconnect request in clear
};

bool IsPacketCode(std::uint8_t value) noexcept;

// The code of a datagram. Empty: std::runtime_error "Datagram is empty."; a first byte that is no
// code: std::runtime_error "Invalid packet code: " + the byte in decimal.
PacketCode ParsePacketCode(ByteView datagram);

}  // namespace Vellicor
