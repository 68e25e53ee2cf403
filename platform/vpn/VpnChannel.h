#pragma once
// A VPN channel: what the platform gives a plug-in for one connection. The plug-in associates its
// tunnel socket, starts the channel with addresses, routes and name servers, and from then on the
// channel's packet pump calls its Encapsulate and Decapsulate (see VpnChannelPump.cpp).
//
// Thread safety: every operation may be called from any thread, also from inside a plug-in call
// the channel itself made (the plug-in stops the channel from Decapsulate and from its own
// watchdog threads). The channel never holds its lock while it calls the plug-in, the backend or
// the socket.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/HResult.h"
#include "platform/foundation/Inspectable.h"
#include "platform/foundation/OrderedHandOff.h"
#include "platform/foundation/PacketBatch.h"
#include "platform/net/DatagramSocket.h"
#include "platform/net/HostName.h"
#include "platform/vpn/ChannelBackend.h"
#include "platform/vpn/ChannelRecord.h"
#include "platform/vpn/ChannelTraffic.h"
#include "platform/vpn/IVpnBatchDecapsulation.h"
#include "platform/vpn/IVpnPlugIn.h"
#include "platform/vpn/IncomingDelivery.h"
#include "platform/vpn/PacketBufferPool.h"
#include "platform/vpn/VpnChannelConfiguration.h"
#include "platform/vpn/VpnDomainName.h"
#include "platform/vpn/VpnPacketBuffer.h"
#include "platform/vpn/VpnRouteAssignment.h"

namespace platform::vpn {

class VpnChannel : public IInspectable, public std::enable_shared_from_this<VpnChannel> {
 public:
  // A channel whose configuration carries `customField` and whose traffic goes to and comes from
  // `backend` (null: a new MemoryChannelBackend).
  static std::shared_ptr<VpnChannel> Create(hstring customField, std::shared_ptr<ChannelBackend> backend);
  ~VpnChannel() override;
  VpnChannel(const VpnChannel&) = delete;
  VpnChannel& operator=(const VpnChannel&) = delete;

  VpnChannelConfiguration Configuration() const;

  // Makes `mainOuterTunnelTransport` the channel's tunnel socket (replacing an earlier one). A null
  // socket raises E_INVALIDARG; a started or stopped channel raises E_ILLEGAL_METHOD_CALL. The
  // optional transport is accepted and not used.
  void AssociateTransport(std::shared_ptr<net::DatagramSocket> mainOuterTunnelTransport,
                          std::shared_ptr<IInspectable> optionalOuterTunnelTransport);

  // Checks and records the interface's configuration, marks the transport with the backend's
  // firewall mark (if it asks for one), starts the backend with it, then starts the packet pump.
  // Bad addresses, routes, name servers or sizes raise E_INVALIDARG; no associated transport, or
  // a channel already started or stopped, raises E_ILLEGAL_METHOD_CALL. A backend's PlatformError
  // (and one from marking the transport) passes to the caller unchanged.
  void StartExistingTransports(std::vector<net::HostName> assignedClientIPv4List,
                               std::vector<net::HostName> assignedClientIPv6List,
                               std::shared_ptr<IInspectable> vpnInterfaceId, const VpnRouteAssignment& routeScope,
                               const VpnDomainNameAssignment& namespaceScope, std::uint32_t mtuSize,
                               std::uint32_t maxFrameSize, bool reserved);

  // Ends the connection attempt with a message for the user; recorded.
  void TerminateConnection(std::u16string_view message);

  // Stops the pump, closes the backend and the associated socket (its local port is free when Stop
  // returns) and lets go of the plug-in. Idempotent; callable from the pump's own threads, where it
  // does not wait for the thread it runs on. A Stop that finds another one already running returns
  // at once without waiting for it. A backend whose Close fails does not cut the stop short: the
  // rest runs, then its error passes to the caller.
  void Stop();

  std::shared_ptr<IInspectable> PlugInContext() const;
  void PlugInContext(std::shared_ptr<IInspectable> context);

  // A fresh empty buffer for one datagram of the outer tunnel (kSendPacketBufferCapacity bytes).
  std::shared_ptr<VpnPacketBuffer> GetVpnSendPacketBuffer();
  // A fresh empty buffer for one IP packet: the started channel's MTU, before the start
  // kDefaultReceivePacketBufferCapacity.
  std::shared_ptr<VpnPacketBuffer> GetVpnReceivePacketBuffer();

  // Hands a background task's trigger (VpnTriggerDetails) to the plug-in on the calling thread and
  // returns when the plug-in has returned. The plug-in's result is recorded in the channel; a
  // failure result is logged to the debug output, not raised. A plug-in that is no IVpnPlugIn, or
  // details that are no VpnTriggerDetails, raise E_NOINTERFACE; details without a channel E_INVALIDARG.
  // On Connect the channel keeps the plug-in for its packet pump until it stops.
  static void ProcessEventAsync(const std::shared_ptr<IInspectable>& thirdPartyPlugIn,
                                const std::shared_ptr<IInspectable>& args);

  ChannelRecord Record() const;
  std::shared_ptr<ChannelBackend> Backend() const { return backend_; }
  bool IsRunning() const;  // started and not stopped
  // The pump's traffic so far and the transport socket's datagrams; callable from any thread.
  ChannelTraffic Traffic() const;

 private:
  VpnChannel(hstring customField, std::shared_ptr<ChannelBackend> backend);

  struct PumpTargets {
    std::shared_ptr<IVpnPlugIn> plugIn;
    std::shared_ptr<net::DatagramSocket> transport;
    IVpnBatchDecapsulation* batchDecapsulation = nullptr;  // the plug-in's, when it has one
  };

  void AttachPlugIn(std::shared_ptr<IVpnPlugIn> plugIn);
  void RecordConnectResult(HRESULT result, hstring failure);
  void RecordDisconnectResult(HRESULT result);

  // Packet pump (VpnChannelPump.cpp).
  static void PumpOutgoing(std::weak_ptr<VpnChannel> weakChannel, std::shared_ptr<ChannelBackend> backend);
  void EncapsulateBatch(const PacketBatch& batch);
  // Frees the pools' spare buffers and gives the allocator's free pages back (an idle channel).
  void ReleaseIdleMemory();
  void OnDatagram(const net::DatagramSocketMessageReceivedEventArgs& args);
  // The received datagram in a buffer of the channel's own (the socket reuses its storage).
  std::shared_ptr<VpnPacketBuffer> CopyDatagram(const net::DatagramSocketMessageReceivedEventArgs& args);
  void DecapsulateDatagram(const net::DatagramSocketMessageReceivedEventArgs& args);
  // The datagrams collected in burst_ to the plug-in's batch entry, and what it returns onwards.
  void DecapsulateBurst(const PumpTargets& targets);
  void RecordDecapsulateResults(std::span<const HRESULT> results);
  // The plug-in's packets to the backend (or the delivery thread), in their order.
  void DeliverDecapsulated(VpnPacketBufferList& packets);
  PumpTargets CurrentPumpTargets() const;
  void SendOnTransport(const std::shared_ptr<net::DatagramSocket>& transport, VpnPacketBufferList& datagrams,
                       const char* what);
  // Sends `datagrams` in one batched send and lets go of them.
  void SendBuffers(const std::shared_ptr<net::DatagramSocket>& transport,
                   std::vector<std::shared_ptr<VpnPacketBuffer>>& datagrams, const char* what);

  const hstring customField_;
  const std::shared_ptr<ChannelBackend> backend_;
  // For a pipelined backend (ChannelBackend::Pipelined), the threads of the system calls: the
  // decapsulated packets go to the backend on one, the encapsulated datagrams to the transport on
  // another, each in the order they came. Null: the socket's reader thread delivers and the pump
  // thread sends.
  const std::unique_ptr<IncomingDelivery> delivery_;
  struct OutgoingSend {
    std::shared_ptr<net::DatagramSocket> transport;
    std::vector<std::shared_ptr<VpnPacketBuffer>> datagrams;
  };
  // At most kSendsQueued batch waits: the pump makes the next one while one is sent (more in
  // flight would only hold more buffers).
  static constexpr std::size_t kSendsQueued = 1;
  const std::unique_ptr<OrderedHandOff<OutgoingSend>> sends_;

  mutable std::mutex mutex_;
  std::shared_ptr<net::DatagramSocket> transport_;
  std::shared_ptr<IInspectable> context_;
  std::shared_ptr<IVpnPlugIn> plugIn_;
  IVpnBatchDecapsulation* batchDecapsulation_ = nullptr;  // plugIn_'s batch entry, if it has one
  std::thread outgoingThread_;
  bool starting_ = false;
  ChannelRecord record_;

  std::atomic<bool> pumping_{false};   // started and not stopped: the pump may call the plug-in
  std::atomic<std::uint32_t> receiveCapacity_{kDefaultReceivePacketBufferCapacity};
  // Pump traffic counters (relaxed increments on the pump's two threads).
  std::atomic<std::uint64_t> ipPacketsOut_{0}, ipBytesOut_{0}, ipPacketsIn_{0}, ipBytesIn_{0};
  // Send and receive buffers of the data path, recycled instead of allocated per packet; one pool
  // per kind, since a pool keeps buffers of one capacity only.
  const std::shared_ptr<PacketBufferPool> sendPool_ = PacketBufferPool::Create();
  const std::shared_ptr<PacketBufferPool> receivePool_ = PacketBufferPool::Create();

  // A receive burst's datagrams so far, for a plug-in with a batch entry: handed over at the end
  // of the socket's burst or once kBurstDatagrams are in (a bound on what a call holds: one
  // receive can bring a thousand coalesced datagrams). Each call wakes the plug-in's workers
  // once, and bursts of 64 spent a fifth of the reader thread on wake-ups; 256 were no faster
  // than 128 and held more buffers in flight, which left idle VmRSS at 8.1-8.3 MiB against
  // 7.8-7.9. Used by the transport's reader thread only (a channel has one transport for its
  // life).
  static constexpr std::size_t kBurstDatagrams = 128;
  std::vector<std::shared_ptr<VpnPacketBuffer>> burst_;
  std::vector<HRESULT> burstResults_;
};

}  // namespace platform::vpn
