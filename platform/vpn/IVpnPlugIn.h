#pragma once
// The interface a VPN plug-in implements. The platform calls Connect and Disconnect through
// VpnChannel::ProcessEventAsync, and Encapsulate / Decapsulate from the packet pump of a started
// channel. Every operation reports its outcome as a result code: S_OK, or the failure.
#include <memory>

#include "platform/foundation/HResult.h"
#include "platform/foundation/Inspectable.h"
#include "platform/vpn/VpnPacketBuffer.h"
#include "platform/vpn/VpnPacketBufferList.h"

namespace platform::vpn {

class VpnChannel;

struct IVpnPlugIn : IInspectable {
  virtual HRESULT Connect(const std::shared_ptr<VpnChannel>& channel) noexcept = 0;
  virtual HRESULT Disconnect(const std::shared_ptr<VpnChannel>& channel) noexcept = 0;
  virtual HRESULT GetKeepAlivePayload(const std::shared_ptr<VpnChannel>& channel,
                                      std::shared_ptr<VpnPacketBuffer>& keepAlivePacket) noexcept = 0;
  // Takes the outgoing IP packets out of `packets` and appends the datagrams to send.
  virtual HRESULT Encapsulate(const std::shared_ptr<VpnChannel>& channel, VpnPacketBufferList& packets,
                              VpnPacketBufferList& encapsulatedPackets) noexcept = 0;
  // Turns one received datagram into IP packets for the system and datagrams to send back.
  virtual HRESULT Decapsulate(const std::shared_ptr<VpnChannel>& channel, const std::shared_ptr<VpnPacketBuffer>& encapBuffer,
                              VpnPacketBufferList& decapsulatedPackets, VpnPacketBufferList& controlPacketsToSend) noexcept = 0;
};

}  // namespace platform::vpn
