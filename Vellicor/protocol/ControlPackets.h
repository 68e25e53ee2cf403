#pragma once
// Control packets: the code byte followed by a body, sealed (AuthRequest) or in clear (the
// client's Registration and DisconnectSignal).
#include <string_view>

#include "Vellicor/protocol/Body.h"
#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/PacketCode.h"

namespace Vellicor {

// code, then EncryptPayload(body.Serialize(), key); sealing errors pass through unchanged.
Bytes BuildSealedPacket(PacketCode code, const Body& body, ByteView key);

// code, then the body bytes as they are.
Bytes BuildClearControlPacket(PacketCode code, ByteView body);

// 98 bytes with a 64-digit macHash.
Bytes BuildRegistrationPacket(std::u16string_view macHash);
// 20 bytes: 7 followed by {"Disconnect":true}.
Bytes BuildDisconnectPacket();

}  // namespace Vellicor
