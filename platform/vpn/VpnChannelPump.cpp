// The packet pump of a started channel, as the platform moves traffic for a VPN plug-in:
//
//   outgoing: backend.ReadOutgoing into one reused PacketBatch (no allocation per packet)
//             -> each packet copied into a pooled buffer of a VpnPacketBufferList
//             -> plug-in Encapsulate
//             -> the encapsulated datagrams -> transport.SendBytesBatch (sendmmsg; for a
//                pipelined backend on the send stage's thread, batch after batch in order)
//   incoming: transport MessageReceived (socket reader thread) -> one pooled VpnPacketBuffer
//             -> plug-in Decapsulate (a plug-in with a batch entry, IVpnBatchDecapsulation: the
//                buffers of the socket's burst, up to kBurstDatagrams, in one DecapsulateBatch)
//             -> IP packets -> backend.DeliverIncoming (or, for a backend
//                                       that asks for it, IncomingDelivery: the same calls in
//                                       the same order on a delivery thread)
//                                    -> control packets -> transport.SendBytesBatch
//             last datagram of the socket's receive -> backend.FlushIncoming (IncomingDelivery:
//             at the burst's end once its packets are written)
//   idle:     about a second without traffic either way -> the batch's arena, the pools' spare
//             buffers and the heap's free pages go back to the system
//
// Outgoing traffic runs on the channel's own pump thread, incoming traffic on the socket's reader
// thread, so Encapsulate and Decapsulate are each called by one thread at a time. For a pipelined
// backend (a TUN device on a machine with cores to spare) the system calls after them run on
// threads of their own: the sends after Encapsulate, the deliveries after Decapsulate. The channel's
// lock is held only to copy the plug-in and the transport; never across a plug-in call, a send or
// a delivery, because the plug-in calls back into the channel (Stop, GetVpn*PacketBuffer) from
// inside its operations. A failed plug-in call is logged to the debug output; the pump goes on.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/PlugInFailureLog.h"
#include "platform/vpn/VpnChannel.h"

namespace platform::vpn {
namespace {

// How long the pump thread waits for outgoing packets before it looks again whether the channel
// still exists. Stop wakes it at once by closing the backend.
constexpr std::chrono::milliseconds kOutgoingPoll{200};
// After this long without traffic either way the channel gives back the memory its traffic left
// behind (the pools' spare buffers, the allocator's free pages), once per quiet spell.
constexpr std::chrono::seconds kIdleRelease{1};

// A buffer of at least `capacity` bytes holding `bytes`: from the pool when it fits one.
std::shared_ptr<VpnPacketBuffer> BufferHolding(PacketBufferPool& pool, std::span<const std::uint8_t> bytes,
                                               std::uint32_t capacity) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  auto buffer = length <= capacity ? pool.Take(capacity) : std::make_shared<VpnPacketBuffer>(length);
  if (length != 0) std::memcpy(buffer->Buffer().data(), bytes.data(), length);
  buffer->Buffer().Length(length);
  return buffer;
}

}  // namespace

void VpnChannel::PumpOutgoing(std::weak_ptr<VpnChannel> weakChannel, std::shared_ptr<ChannelBackend> backend) {
  PacketBatch batch;  // cleared, not freed, between reads: its arena is reused
  auto lastTraffic = std::chrono::steady_clock::now();
  std::uint64_t packetsInBefore = 0;
  bool released = false;
  while (backend->ReadOutgoing(batch, kOutgoingPoll)) {
    auto channel = weakChannel.lock();
    if (!channel) return;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t packetsIn = channel->ipPacketsIn_.load(std::memory_order_relaxed);
    if (!batch.Empty() || packetsIn != packetsInBefore) {
      lastTraffic = now;
      packetsInBefore = packetsIn;
      released = false;
    } else if (!released && now - lastTraffic >= kIdleRelease) {
      batch.Release();
      channel->ReleaseIdleMemory();
      released = true;
    }
    if (!batch.Empty()) channel->EncapsulateBatch(batch);
    batch.Clear();
  }
}

void VpnChannel::ReleaseIdleMemory() {
  sendPool_->Trim();
  receivePool_->Trim();
  malloc_trim(0);
}

VpnChannel::PumpTargets VpnChannel::CurrentPumpTargets() const {
  std::lock_guard lock(mutex_);
  return {plugIn_, transport_, batchDecapsulation_};
}

void VpnChannel::EncapsulateBatch(const PacketBatch& batch) {
  if (!pumping_.load()) return;
  PumpTargets targets = CurrentPumpTargets();
  if (!targets.plugIn) {
    OutputDebugStringUtf8("VPN channel: outgoing packets dropped, no plug-in is connected\n");
    return;
  }
  VpnPacketBufferList packets;
  const std::uint32_t capacity = receiveCapacity_.load();
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < batch.Size(); ++i) {
    const std::span<const std::uint8_t> packet = batch[i];
    packets.Append(BufferHolding(*receivePool_, packet, capacity));
    bytes += packet.size();
  }
  ipPacketsOut_.fetch_add(batch.Size(), std::memory_order_relaxed);
  ipBytesOut_.fetch_add(bytes, std::memory_order_relaxed);
  VpnPacketBufferList encapsulated;

  HRESULT result = targets.plugIn->Encapsulate(shared_from_this(), packets, encapsulated);
  {
    std::lock_guard lock(mutex_);
    record_.encapsulateResult = result;
    ++record_.encapsulateCalls;
  }
  if (Failed(result)) LogPlugInFailure("Encapsulate", result);
  if (sends_ && encapsulated.Size() > 0 && pumping_.load() && targets.transport) {
    // The send stage's thread sends the batch while this thread reads and encapsulates the next.
    OutgoingSend batch{std::move(targets.transport), {}};
    batch.datagrams.reserve(encapsulated.Size());
    while (encapsulated.Size() > 0) batch.datagrams.push_back(encapsulated.RemoveAtBegin());
    if (sends_->Push(batch, true)) return;
    SendBuffers(batch.transport, batch.datagrams, "encapsulated datagram");  // no thread to be had, or stopped
    return;
  }
  SendOnTransport(targets.transport, encapsulated, "encapsulated datagram");
}

void VpnChannel::OnDatagram(const net::DatagramSocketMessageReceivedEventArgs& args) {
  if (pumping_.load()) {
    PumpTargets targets = CurrentPumpTargets();
    if (targets.batchDecapsulation) {
      // Collected until the socket's burst ends (or the bound is reached), then handed over whole.
      burst_.push_back(CopyDatagram(args));
      if (!args.MoreFollow() || burst_.size() >= kBurstDatagrams) DecapsulateBurst(targets);
    } else {
      burst_.clear();  // collected for a plug-in that has since been replaced by one without the entry
      DecapsulateDatagram(args);
    }
  } else if (!burst_.empty()) {
    burst_.clear();  // stopped inside the burst: what was collected goes nowhere
  }
  // The backend may hold delivered packets back to hand them over together; the socket's burst
  // ends here, and with it what this thread holds of the pools.
  if (args.MoreFollow()) return;
  PacketBufferPool::ReleaseThreadCaches();
  if (delivery_) {
    delivery_->EndBurst();
  } else {
    backend_->FlushIncoming();
  }
}

std::shared_ptr<VpnPacketBuffer> VpnChannel::CopyDatagram(const net::DatagramSocketMessageReceivedEventArgs& args) {
  net::DataReader reader = args.GetDataReader();
  const std::uint32_t length = reader.UnconsumedBufferLength();
  auto datagram = length <= kSendPacketBufferCapacity ? sendPool_->Take(kSendPacketBufferCapacity)
                                                      : std::make_shared<VpnPacketBuffer>(length);
  reader.ReadBytes(std::span<std::uint8_t>(datagram->Buffer().data(), length));
  datagram->Buffer().Length(length);
  return datagram;
}

void VpnChannel::DecapsulateDatagram(const net::DatagramSocketMessageReceivedEventArgs& args) {
  PumpTargets targets = CurrentPumpTargets();
  if (!targets.plugIn) {
    OutputDebugStringUtf8("VPN channel: received datagram dropped, no plug-in is connected\n");
    return;
  }
  const std::shared_ptr<VpnPacketBuffer> datagram = CopyDatagram(args);
  VpnPacketBufferList decapsulated;
  VpnPacketBufferList control;
  const HRESULT result = targets.plugIn->Decapsulate(shared_from_this(), datagram, decapsulated, control);
  RecordDecapsulateResults(std::span(&result, 1));
  DeliverDecapsulated(decapsulated);
  SendOnTransport(targets.transport, control, "control datagram");
}

void VpnChannel::DecapsulateBurst(const PumpTargets& targets) {
  burstResults_.assign(burst_.size(), S_OK);
  VpnPacketBufferList decapsulated;
  VpnPacketBufferList control;
  // The plug-in is held by `targets` for the call; the channel by the reader's handler.
  targets.batchDecapsulation->DecapsulateBatch(shared_from_this(), burst_, decapsulated, control, burstResults_);
  burst_.clear();
  RecordDecapsulateResults(burstResults_);
  DeliverDecapsulated(decapsulated);
  SendOnTransport(targets.transport, control, "control datagram");
}

void VpnChannel::RecordDecapsulateResults(std::span<const HRESULT> results) {
  if (results.empty()) return;
  {
    std::lock_guard lock(mutex_);
    record_.decapsulateResult = results.back();
    record_.decapsulateCalls += results.size();
  }
  for (const HRESULT result : results) {
    if (Failed(result)) LogPlugInFailure("Decapsulate", result);
  }
}

void VpnChannel::DeliverDecapsulated(VpnPacketBufferList& packets) {
  while (packets.Size() > 0) {
    auto packet = packets.RemoveAtBegin();
    ipPacketsIn_.fetch_add(1, std::memory_order_relaxed);
    ipBytesIn_.fetch_add(packet->Buffer().Length(), std::memory_order_relaxed);
    if (delivery_) {
      delivery_->Deliver(std::move(packet));
    } else {
      backend_->DeliverIncoming(packet->Buffer().bytes());
    }
  }
}

void VpnChannel::SendOnTransport(const std::shared_ptr<net::DatagramSocket>& transport, VpnPacketBufferList& datagrams,
                                 const char* what) {
  // The plug-in may have stopped the channel (and closed the socket) inside its call.
  if (datagrams.Size() == 0 || !pumping_.load() || !transport) return;
  // Per thread (pump or socket reader), keeping its room between calls.
  thread_local std::vector<std::shared_ptr<VpnPacketBuffer>> held;
  held.clear();
  while (datagrams.Size() > 0) held.push_back(datagrams.RemoveAtBegin());
  SendBuffers(transport, held, what);
}

void VpnChannel::SendBuffers(const std::shared_ptr<net::DatagramSocket>& transport,
                             std::vector<std::shared_ptr<VpnPacketBuffer>>& datagrams, const char* what) {
  if (datagrams.empty() || !pumping_.load() || !transport) {
    datagrams.clear();
    return;
  }
  // The whole list leaves in one batched send; the buffers stay held until it returns.
  thread_local std::vector<std::span<const std::uint8_t>> bytes;
  bytes.clear();
  for (const auto& datagram : datagrams) bytes.push_back(datagram->Buffer().bytes());
  try {
    transport->SendBytesBatch(bytes);
  } catch (const PlatformError& error) {
    OutputDebugStringUtf8(std::string("VPN channel: sending a ") + what + " failed: " + error.messageUtf8() + "\n");
  }
  datagrams.clear();
}

}  // namespace platform::vpn
