#include "Vellicor/plugin/OutgoingPacket.h"

#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/Sealing.h"

namespace Vellicor {

void SealIntoFragments(OutgoingPacket& packet, ByteView key) noexcept {
  try {
    auto& first = packet.datagrams[0]->Buffer();
    const bool inPlace = kDataHeaderSize + packet.sealedSize <= first.Capacity();
    MutableByteView sealed;
    if (inPlace) {
      sealed = MutableByteView(first.data() + kDataHeaderSize, packet.sealedSize);
    } else {
      thread_local Bytes scratch;  // a packet too large to be sealed in place
      scratch.resize(packet.sealedSize);
      sealed = scratch;
    }
    const auto& plain = packet.packet->Buffer();
    EncryptPayloadInto(ByteView(plain.data(), plain.Length()), key, sealed);
    for (std::size_t index = 0; index < packet.count; ++index) {
      auto& storage = packet.datagrams[index]->Buffer();
      const std::size_t size = FragmentDatagramSize(packet.sealedSize, index);
      if (size > storage.Capacity()) continue;  // dropped and counted by the caller
      // Number 0 for now: the caller sets the real one (SetFragmentPacketNumber). Fragment 0
      // sealed in place needs only its header.
      const MutableByteView out(storage.data(), storage.Capacity());
      if (index == 0 && inPlace) {
        WriteFragmentHeader(packet.sealedSize, 0, index, out);
      } else {
        WriteFragmentDatagram(sealed, 0, index, out);
      }
      storage.Length(static_cast<std::uint32_t>(size));
    }
  } catch (...) {
    packet.failure = std::current_exception();
  }
}

}  // namespace Vellicor
