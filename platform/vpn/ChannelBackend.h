#pragma once
// The system side of a VPN channel: where outgoing IP packets come from and where incoming ones
// go. A started channel's packet pump reads outgoing packets from its backend and delivers the
// packets the plug-in decapsulates to it. Backends: MemoryChannelBackend (tests, demo); a Linux
// TUN device plugs in through SetChannelBackendFactory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/foundation/PacketBatch.h"
#include "platform/vpn/ChannelStartParameters.h"

namespace platform::vpn {

class ChannelBackend {
 public:
  virtual ~ChannelBackend() = default;

  // Sets up the virtual interface with the channel's checked start parameters. Called once, by
  // StartExistingTransports, before the pump runs; a PlatformError fails that start.
  virtual void Start(const ChannelStartParameters& parameters) = 0;

  // Waits up to `timeout` for outgoing IP packets and appends those waiting (about
  // kMaxOutgoingBatch: a TUN device may go past it by the packets of one offloaded read) to
  // `batch`, in order. The caller keeps one batch and clears it between calls, so reading costs
  // no allocation per packet. Returns false once the backend is closed; a waiting
  // reader wakes up at Close. Called by one pump thread at a time.
  virtual bool ReadOutgoing(PacketBatch& batch, std::chrono::milliseconds timeout) = 0;

  // Hands one IP packet to the system. Ignored after Close. Any thread. A backend may hold
  // packets back to hand a burst over at once; FlushIncoming ends the burst.
  virtual void DeliverIncoming(std::span<const std::uint8_t> packet) = 0;
  // Hands over whatever DeliverIncoming held back. The channel calls it when the socket has no
  // more datagrams at once. Any thread.
  virtual void FlushIncoming() {}
  // Whether the channel runs the system calls of this backend's traffic as a pipeline: it calls
  // DeliverIncoming and FlushIncoming on a thread of their own (IncomingDelivery), so the socket's
  // reader thread decapsulates the next datagrams meanwhile, and sends the encapsulated datagrams
  // on another, so the pump reads and encapsulates the next packets meanwhile. For a backend
  // that carries real traffic (a TUN device, where each write and each send runs the kernel's
  // path for it) on a machine with cores to spare. Asked once, when the channel is made. Every
  // call keeps its order either way.
  virtual bool Pipelined() const { return false; }

  // Shuts the backend down: ReadOutgoing returns false from then on. Idempotent; any thread.
  virtual void Close() = 0;

  // The firewall mark (SO_MARK) that the channel's transport socket must carry so that the
  // system routes the tunnel's own datagrams outside the tunnel; none by default. The channel
  // asks once, before Start, and marks the associated transport with it.
  virtual std::optional<std::uint32_t> TransportFirewallMark() const { return std::nullopt; }

  // The MTU the backend's interface runs with in place of the one the channel is started with
  // (the user chose another); none by default. The channel asks once, before Start, and starts
  // the backend and sizes its packet buffers with it.
  virtual std::optional<std::uint32_t> InterfaceMtu() const { return std::nullopt; }

  static constexpr std::size_t kMaxOutgoingBatch = 64;
};

using ChannelBackendFactory = std::function<std::shared_ptr<ChannelBackend>()>;

// The factory that gives each new channel of the management agent its backend. An empty function
// restores the default, which makes a MemoryChannelBackend. Thread-safe.
void SetChannelBackendFactory(ChannelBackendFactory factory);
std::shared_ptr<ChannelBackend> CreateChannelBackend();

}  // namespace platform::vpn
