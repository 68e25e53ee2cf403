#include "platform/vpn/VpnChannel.h"

#include <exception>
#include <utility>

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "platform/vpn/StartParameterCheck.h"

namespace platform::vpn {
namespace {

// Waits for a pump thread to end, unless the caller is that thread (the plug-in stopping the
// channel from inside Encapsulate): then the thread is let go and ends by itself once the call
// returns, because the backend it reads from is closed.
void JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

std::shared_ptr<VpnChannel> VpnChannel::Create(hstring customField, std::shared_ptr<ChannelBackend> backend) {
  if (!backend) backend = std::make_shared<MemoryChannelBackend>();
  return std::shared_ptr<VpnChannel>(new VpnChannel(std::move(customField), std::move(backend)));
}

VpnChannel::VpnChannel(hstring customField, std::shared_ptr<ChannelBackend> backend)
    : customField_(std::move(customField)),
      backend_(std::move(backend)),
      delivery_(backend_->Pipelined() ? std::make_unique<IncomingDelivery>(backend_) : nullptr),
      sends_(backend_->Pipelined() ? std::make_unique<OrderedHandOff<OutgoingSend>>(
                                         [this](std::vector<OutgoingSend>& batches) {
                                           for (OutgoingSend& batch : batches) {
                                             SendBuffers(batch.transport, batch.datagrams, "encapsulated datagram");
                                           }
                                           PacketBufferPool::ReleaseThreadCaches();  // sent ones
                                         },
                                         kSendsQueued, 1)
                                   : nullptr) {}

VpnChannel::~VpnChannel() { Stop(); }

VpnChannelConfiguration VpnChannel::Configuration() const { return VpnChannelConfiguration(customField_); }

void VpnChannel::AssociateTransport(std::shared_ptr<net::DatagramSocket> mainOuterTunnelTransport,
                                    std::shared_ptr<IInspectable> /*optionalOuterTunnelTransport*/) {
  if (!mainOuterTunnelTransport) throw PlatformError(E_INVALIDARG, "The main outer tunnel transport is null.");
  std::lock_guard lock(mutex_);
  if (record_.stopped) throw PlatformError(E_ILLEGAL_METHOD_CALL, "The channel has been stopped.");
  if (record_.started || starting_) {
    throw PlatformError(E_ILLEGAL_METHOD_CALL, "The transport cannot change once the channel has started.");
  }
  transport_ = std::move(mainOuterTunnelTransport);
  record_.transportAssociated = true;
}

void VpnChannel::StartExistingTransports(std::vector<net::HostName> assignedClientIPv4List,
                                         std::vector<net::HostName> assignedClientIPv6List,
                                         std::shared_ptr<IInspectable> vpnInterfaceId,
                                         const VpnRouteAssignment& routeScope,
                                         const VpnDomainNameAssignment& namespaceScope, std::uint32_t mtuSize,
                                         std::uint32_t maxFrameSize, bool reserved) {
  ChannelStartParameters parameters =
      CheckStartParameters(assignedClientIPv4List, assignedClientIPv6List, vpnInterfaceId, routeScope, namespaceScope,
                           mtuSize, maxFrameSize, reserved);

  std::shared_ptr<net::DatagramSocket> transport;
  {
    std::lock_guard lock(mutex_);
    if (record_.stopped) throw PlatformError(E_ILLEGAL_METHOD_CALL, "The channel has been stopped.");
    if (record_.started || starting_) throw PlatformError(E_ILLEGAL_METHOD_CALL, "The channel has already been started.");
    if (!transport_) throw PlatformError(E_ILLEGAL_METHOD_CALL, "No transport is associated with the channel.");
    starting_ = true;
    transport = transport_;
  }

  try {
    // The mark goes on before the backend routes anything into the tunnel, so the transport's
    // datagrams never take the tunnel's routes.
    if (auto mark = backend_->TransportFirewallMark()) transport->SetFirewallMark(*mark);
    if (auto mtu = backend_->InterfaceMtu()) {
      CheckMtu(*mtu, "The interface's MTU");
      parameters.mtuSize = *mtu;
    }
    backend_->Start(parameters);
  } catch (...) {
    std::lock_guard lock(mutex_);
    starting_ = false;
    throw;
  }

  // Registered outside the lock: the socket's reader thread may already be delivering, and the
  // handler takes the channel's lock. It does nothing until pumping_ is set below.
  std::weak_ptr<VpnChannel> weakChannel = weak_from_this();
  transport->MessageReceived([weakChannel](const std::shared_ptr<net::DatagramSocket>&,
                                           const net::DatagramSocketMessageReceivedEventArgs& args) {
    if (auto channel = weakChannel.lock()) channel->OnDatagram(args);
  });

  std::lock_guard lock(mutex_);
  starting_ = false;
  if (record_.stopped) throw PlatformError(E_ILLEGAL_METHOD_CALL, "The channel was stopped while it started.");
  record_.start = parameters;
  record_.started = true;
  receiveCapacity_.store(parameters.mtuSize);
  pumping_.store(true);
  outgoingThread_ = std::thread(&VpnChannel::PumpOutgoing, weakChannel, backend_);
}

void VpnChannel::TerminateConnection(std::u16string_view message) {
  std::lock_guard lock(mutex_);
  record_.terminations.emplace_back(message);
}

void VpnChannel::Stop() {
  std::shared_ptr<net::DatagramSocket> transport;
  std::shared_ptr<IVpnPlugIn> plugIn;
  std::thread outgoing;
  {
    std::lock_guard lock(mutex_);
    if (record_.stopped) return;
    record_.stopped = true;
    pumping_.store(false);
    transport = std::move(transport_);
    plugIn = std::move(plugIn_);  // released below, outside the lock: it may hold the last reference to us
    outgoing = std::move(outgoingThread_);
  }
  // A backend that fails to close does not cut the stop short: the transport is still closed and
  // the pump thread still joined (a joinable thread left behind would end the process); then the
  // failure passes to the caller.
  std::exception_ptr closeFailure;
  try {
    backend_->Close();
  } catch (...) {
    closeFailure = std::current_exception();
  }
  if (transport) {
    try {
      transport->Close();
    } catch (const PlatformError& error) {
      OutputDebugStringUtf8("VPN channel: closing the transport failed: " + error.messageUtf8() + "\n");
    }
  }
  // What they still held was for the closed backend and transport.
  if (delivery_) delivery_->Close();
  if (sends_) sends_->Close();
  JoinUnlessSelf(outgoing);
  if (closeFailure) std::rethrow_exception(closeFailure);
}

std::shared_ptr<IInspectable> VpnChannel::PlugInContext() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void VpnChannel::PlugInContext(std::shared_ptr<IInspectable> context) {
  std::shared_ptr<IInspectable> previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(context_, std::move(context));
}

std::shared_ptr<VpnPacketBuffer> VpnChannel::GetVpnSendPacketBuffer() {
  return sendPool_->Take(kSendPacketBufferCapacity);
}

std::shared_ptr<VpnPacketBuffer> VpnChannel::GetVpnReceivePacketBuffer() {
  return receivePool_->Take(receiveCapacity_.load());
}

ChannelRecord VpnChannel::Record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

ChannelTraffic VpnChannel::Traffic() const {
  std::shared_ptr<net::DatagramSocket> transport;
  {
    std::lock_guard lock(mutex_);
    transport = transport_;
  }
  ChannelTraffic traffic;
  traffic.ipPacketsOut = ipPacketsOut_.load(std::memory_order_relaxed);
  traffic.ipBytesOut = ipBytesOut_.load(std::memory_order_relaxed);
  traffic.ipPacketsIn = ipPacketsIn_.load(std::memory_order_relaxed);
  traffic.ipBytesIn = ipBytesIn_.load(std::memory_order_relaxed);
  if (transport) traffic.transport = transport->Traffic();
  return traffic;
}

bool VpnChannel::IsRunning() const {
  std::lock_guard lock(mutex_);
  return record_.started && !record_.stopped;
}

void VpnChannel::AttachPlugIn(std::shared_ptr<IVpnPlugIn> plugIn) {
  std::lock_guard lock(mutex_);
  if (record_.stopped) return;
  std::swap(plugIn_, plugIn);  // the previous plug-in is released after the lock
  batchDecapsulation_ = dynamic_cast<IVpnBatchDecapsulation*>(plugIn_.get());
}

void VpnChannel::RecordConnectResult(HRESULT result, hstring failure) {
  std::lock_guard lock(mutex_);
  record_.connectResult = result;
  record_.connectFailure = std::move(failure);
}

void VpnChannel::RecordDisconnectResult(HRESULT result) {
  std::lock_guard lock(mutex_);
  record_.disconnectResult = result;
}

}  // namespace platform::vpn
