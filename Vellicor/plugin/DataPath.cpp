// Data path.
//
// Send:    platform hands outgoing IP packets -> Encapsulate: seal with the tunnel key -> cut into
//          data fragments with the next packet number -> one send buffer per fragment.
// Receive: platform hands one datagram -> Decapsulate: note activity -> by code: Data (single
//          fragment, or through the reassembly table) -> open -> receive buffer for the system;
//          KeepAlive -> echo the whole datagram back; DisconnectSignal -> full stop.
// Both may run on several platform threads at once: the packet counter is atomic, the reassembly
// table is guarded by reassemblyMutex_, the tunnel key is an atomic shared reference.
#include <cstring>
#include <exception>
#include <string>

#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/Sealing.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"

namespace Vellicor {

using platform::vpn::VpnChannel;
using platform::vpn::VpnPacketBuffer;
using platform::vpn::VpnPacketBufferList;

namespace {

std::span<const std::uint8_t> KeyBytes(const std::shared_ptr<const Bytes>& key) {
  return key ? std::span<const std::uint8_t>(*key) : std::span<const std::uint8_t>();
}

// Copies bytes into a fresh buffer and appends it; bytes that do not fit are dropped silently
// (false; the caller counts the drop).
bool AppendCopy(std::shared_ptr<VpnPacketBuffer> buffer, std::span<const std::uint8_t> bytes, VpnPacketBufferList& list) {
  auto& storage = buffer->Buffer();
  if (bytes.size() > storage.Capacity()) return false;
  if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
  storage.Length(static_cast<std::uint32_t>(bytes.size()));
  list.Append(std::move(buffer));
  return true;
}

}  // namespace

platform::HRESULT HVVPNService::Encapsulate(const std::shared_ptr<VpnChannel>& channel, VpnPacketBufferList& packets,
                                            VpnPacketBufferList& encapsulatedPackets) noexcept {
  return platform::InvokeForResult([&] { EncapsulatePackets(*channel, packets, encapsulatedPackets); });
}

platform::HRESULT HVVPNService::Decapsulate(const std::shared_ptr<VpnChannel>& channel,
                                            const std::shared_ptr<VpnPacketBuffer>& encapBuffer,
                                            VpnPacketBufferList& decapsulatedPackets,
                                            VpnPacketBufferList& controlPacketsToSend) noexcept {
  return platform::InvokeForResult(
      [&] { DecapsulateDatagram(*channel, *encapBuffer, decapsulatedPackets, controlPacketsToSend); });
}

void HVVPNService::EncapsulatePackets(VpnChannel& channel, VpnPacketBufferList& packets,
                                      VpnPacketBufferList& encapsulatedPackets) {
  platform::OutputDebugString(u"ZNK Encapsulating\n");
  const auto key = tunnelKey();
  while (packets.Size() > 0) {
    auto packet = packets.RemoveAtBegin();
    auto& buffer = packet->Buffer();
    // Sealed into a per-thread scratch buffer: the send path allocates nothing per packet.
    thread_local Bytes sealed;
    sealed.resize(SealedSize(buffer.Length()));
    EncryptPayloadInto(std::span<const std::uint8_t>(buffer.data(), buffer.Length()), KeyBytes(key), sealed);
    // The number is taken (and the counter advanced) whether or not every fragment finds room.
    const std::uint16_t number = packetNumber_.fetch_add(1);
    ForEachFragment(sealed, number, [&](std::span<const std::uint8_t> datagram) {
      DataPathCounters::Count(AppendCopy(channel.GetVpnSendPacketBuffer(), datagram, encapsulatedPackets)
                                  ? counters_.fragmentsOut
                                  : counters_.droppedOversize);
    });
  }
}

void HVVPNService::DecapsulateDatagram(VpnChannel& channel, VpnPacketBuffer& encapBuffer,
                                       VpnPacketBufferList& decapsulatedPackets, VpnPacketBufferList& controlPacketsToSend) {
  TouchActivity();
  auto& buffer = encapBuffer.Buffer();
  const std::span<const std::uint8_t> datagram(buffer.data(), buffer.Length());

  PacketCode code;
  try {
    code = ParsePacketCode(datagram);
  } catch (...) {
    DataPathCounters::Count(counters_.droppedMalformed);
    throw;
  }
  switch (code) {
    case PacketCode::Data: {
      platform::OutputDebugString(u"ZNK Received Vpn Data");
      TouchActivity();
      const auto fragment = ParseDataFragment(datagram);
      if (!fragment) {  // shorter than a fragment header
        DataPathCounters::Count(counters_.droppedMalformed);
        return;
      }
      DataPathCounters::Count(counters_.fragmentsIn);
      std::span<const std::uint8_t> sealed = fragment->bytes;
      thread_local Bytes assembled;  // per-thread scratch buffers: no allocation per packet
      thread_local Bytes packet;
      if (fragment->count != 1) {
        std::lock_guard lock(reassemblyMutex_);
        if (!reassembly_.AddFragment(clock_->SystemTime(), fragment->packetNumber, fragment->index, fragment->count,
                                     fragment->bytes, assembled)) {
          return;
        }
        sealed = assembled;
      }
      try {
        packet.resize(sealed.size() > kSealOverhead ? sealed.size() - kSealOverhead : 0);
        packet.resize(DecryptPayloadInto(sealed, KeyBytes(tunnelKey()), packet));
        if (!AppendCopy(channel.GetVpnReceivePacketBuffer(), packet, decapsulatedPackets)) {
          DataPathCounters::Count(counters_.droppedOversize);
        }
      } catch (const std::exception& e) {
        DataPathCounters::Count(counters_.decryptionFailures);
        platform::WriteErrLine(std::string("Exception during decryption: ") + e.what());
      }
      return;
    }
    case PacketCode::KeepAlive:
      platform::OutputDebugString(u"ZNK Received Vpn Keep Alive");
      TouchActivity();
      platform::WriteOutLine("Received Keep Alive");
      try {
        DataPathCounters::Count(AppendCopy(channel.GetVpnSendPacketBuffer(), datagram, controlPacketsToSend)
                                    ? counters_.keepAlivesEchoed
                                    : counters_.droppedOversize);
      } catch (const std::exception& e) {
        platform::WriteErrLine(std::string("Exception during keep alive: ") + e.what());
      }
      return;
    case PacketCode::DisconnectSignal:
      platform::OutputDebugString(u"ZNK Received Vpn Disconnect Signal");
      AppStop();
      return;
    case PacketCode::AuthRequest:
    case PacketCode::AuthResponse:
    case PacketCode::Registration:
      DataPathCounters::Count(counters_.droppedUnexpected);
      platform::OutputDebugString(u"ZNK Unknown Packet Code Received");
      platform::WriteErrLine("Unknown packet code received");
      return;
  }
}

}  // namespace Vellicor
