/*
 * Puts the code byte in front of a body. The sealed path serializes the body and encrypts it into
 * the packet's tail, while the registration and disconnect builders pass their JSON to the clear
 * path, which copies it.
 */
#include "Vellicor/protocol/ControlPackets.h"

#include "Vellicor/protocol/ControlBodies.h"
#include "Vellicor/protocol/Sealing.h"

namespace Vellicor {

Bytes BuildSealedPacket(PacketCode code, const Body& body, ByteView key) {
  const Bytes plaintext = body.Serialize();
  // Sized before encryption so that the sealed bytes are written in place behind the code, without
  // a second buffer.
  Bytes packet(1 + SealedSize(plaintext.size()));
  packet[0] = static_cast<std::uint8_t>(code);
  EncryptPayloadInto(plaintext, key, MutableByteView(packet).subspan(1));
  return packet;
}

Bytes BuildClearControlPacket(PacketCode code, ByteView body) {
  Bytes packet;
  packet.reserve(1 + body.size());
  packet.push_back(static_cast<std::uint8_t>(code));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

Bytes BuildRegistrationPacket(std::u16string_view macHash) {
  return BuildClearControlPacket(PacketCode::Registration, SerializeRegistrationRequest(macHash));
}

Bytes BuildDisconnectPacket() {
  return BuildClearControlPacket(PacketCode::DisconnectSignal, SerializeDisconnectRequest());
}

}  // namespace Vellicor
