#pragma once
// A channel backend on a Linux TUN device: the channel's interface becomes a real network
// interface, and the packets the system routes into it are the channel's outgoing traffic.
//
// Start: creates the device, removes what a killed client of that name left (policy rules, its
// resolvconf entry), sets address, MTU and link, adds the tunnel's routes and the policy rules
// (TunnelRoutingPlan.h), applies the name servers that the `dns` setting chooses, all on one
// TunInterface: each change records its undo step; a failure undoes everything done so far and
// raises PlatformError with the reason (the channel's start fails with it).
// Close: undoes everything in reverse order, every step even when one fails, and closes the
// device (the interface is gone when Close returns). Idempotent; any thread, also the pump's own.
//
// Incoming packets longer than the MTU are dropped here too (the kernel would take them from a
// TUN device whatever its MTU), so a peer cannot deliver more than the interface admits.
//
// The channel marks its transport socket with TransportFirewallMark() before Start, so the
// tunnel's own datagrams take the main routing table, never the tunnel's.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "linuxnet/TunDevice.h"
#include "linuxnet/TunInterface.h"
#include "platform/linux/NameServerSetting.h"
#include "platform/linux/ResolvconfNameServers.h"
#include "platform/vpn/ChannelBackend.h"

namespace platform::vpn {

class TunChannelBackend final : public vpn::ChannelBackend {
 public:
  static constexpr const char* kDefaultInterfaceName = "halvoro0";

  // `interfaceName` is checked when Start creates the device. `mtu`, when given, replaces the MTU
  // the channel is started with (InterfaceMtu).
  explicit TunChannelBackend(std::string interfaceName = kDefaultInterfaceName,
                             ResolvconfNameServers nameServers = ResolvconfNameServers(), NameServerSetting dns = {},
                             std::optional<std::uint32_t> mtu = std::nullopt);
  ~TunChannelBackend() override;

  void Start(const vpn::ChannelStartParameters& parameters) override;
  bool ReadOutgoing(PacketBatch& batch, std::chrono::milliseconds timeout) override;
  void DeliverIncoming(std::span<const std::uint8_t> packet) override;
  void FlushIncoming() override;
  void Close() override;
  std::optional<std::uint32_t> TransportFirewallMark() const override;
  std::optional<std::uint32_t> InterfaceMtu() const override;
  // On a machine with more than one core: a device write carries the kernel's receive path of the
  // packet, and a send the kernel's path of the datagram, each costing more than the sealing.
  bool Pipelined() const override { return pipelined_; }

  // The device's name and index once started (for messages and tests); "" and 0 before.
  std::string InterfaceName() const;
  int InterfaceIndex() const;

 private:
  static void ReportRefusedWrite(const halvoro::linuxnet::TunDevice& device);

  const std::string requestedName_;
  ResolvconfNameServers nameServers_;
  const NameServerSetting dns_;
  const std::optional<std::uint32_t> chosenMtu_;
  const bool pipelined_;

  mutable std::mutex mutex_;          // serialises Start and Close; guards what follows
  std::unique_ptr<halvoro::linuxnet::TunInterface> interface_;  // from Start on
  bool started_ = false;
  bool closed_ = false;

  // The device for the data path, published once Start has finished; the pump and the socket
  // reader read it without taking mutex_ (Close may hold it while it waits for them).
  std::atomic<std::shared_ptr<halvoro::linuxnet::TunDevice>> running_;
  std::atomic<bool> closing_{false};
  std::atomic<std::uint32_t> mtu_{0};
};

}  // namespace platform::vpn
