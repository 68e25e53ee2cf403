#pragma once
// An interface a VPN plug-in may implement beside IVpnPlugIn: the datagrams of one receive burst
// in a single call. The channel asks the plug-in for it once when the plug-in is attached; with
// it, the socket reader collects a burst's datagrams (up to a bound) and hands them over
// together, so the plug-in can open their packets on several cores and still give them back in
// the order that one Decapsulate call per datagram would have. Without it every datagram goes to
// Decapsulate alone.
#include <memory>
#include <span>

#include "platform/foundation/HResult.h"
#include "platform/vpn/VpnPacketBuffer.h"
#include "platform/vpn/VpnPacketBufferList.h"

namespace platform::vpn {

class VpnChannel;

struct IVpnBatchDecapsulation {
  // As Decapsulate for each of `encapBuffers` in turn, with each datagram's outcome in the
  // `results` entry of the same index (S_OK for a datagram after one that stopped the channel: it
  // was not looked at). The plug-in may take the buffers (the entries it takes are left empty);
  // the caller drops the rest. `results` has as many entries as `encapBuffers`.
  virtual void DecapsulateBatch(const std::shared_ptr<VpnChannel>& channel,
                                std::span<std::shared_ptr<VpnPacketBuffer>> encapBuffers,
                                VpnPacketBufferList& decapsulatedPackets, VpnPacketBufferList& controlPacketsToSend,
                                std::span<HRESULT> results) noexcept = 0;

 protected:
  ~IVpnBatchDecapsulation() = default;
};

}  // namespace platform::vpn
