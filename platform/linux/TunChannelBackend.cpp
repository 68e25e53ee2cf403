// The data path of a TUN channel:
//
//   outgoing: kernel routes a packet into the device -> ReadOutgoing (pump thread) reads about
//             kMaxOutgoingBatch packets per wake-up (the device cuts offloaded TCP
//             super-packets into MTU-size packets), keeps the IPv4 ones -> the channel
//             encapsulates them
//   incoming: the channel decapsulates a datagram (socket reader thread) -> DeliverIncoming
//             (on the channel's delivery thread: Pipelined) queues each packet on the device, which joins consecutive TCP segments of one
//             flow into a super-packet -> FlushIncoming at the end of the socket's burst
//             writes what is queued -> the kernel delivers it
//
// Neither path takes the backend's mutex: they use the device published at the end of Start,
// whose own lock lets Close wait for a read or write in progress and then close the descriptor.
#include "platform/linux/TunChannelBackend.h"

#include <thread>

#include "linuxnet/Netlink.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/ParallelBatch.h"
#include "platform/foundation/PlatformError.h"
#include "platform/linux/TunnelRoutingPlan.h"

namespace platform::vpn {

using halvoro::linuxnet::DeleteRulesInPriorityRange;
using halvoro::linuxnet::NetlinkSocket;
using halvoro::linuxnet::TunDevice;
using halvoro::linuxnet::TunInterface;

TunChannelBackend::TunChannelBackend(std::string interfaceName, ResolvconfNameServers nameServers, NameServerSetting dns,
                                     std::optional<std::uint32_t> mtu)
    : requestedName_(std::move(interfaceName)),
      nameServers_(std::move(nameServers)),
      dns_(std::move(dns)),
      chosenMtu_(mtu),
      pipelined_(ParallelBatch::MachineHasSpareCores()) {}

TunChannelBackend::~TunChannelBackend() { Close(); }

std::optional<std::uint32_t> TunChannelBackend::TransportFirewallMark() const { return kTransportFirewallMark; }

std::optional<std::uint32_t> TunChannelBackend::InterfaceMtu() const { return chosenMtu_; }

void TunChannelBackend::Start(const vpn::ChannelStartParameters& parameters) {
  std::lock_guard lock(mutex_);
  if (closed_) throw PlatformError(E_ILLEGAL_METHOD_CALL, "The TUN channel has been closed.");
  if (started_) throw PlatformError(E_ILLEGAL_METHOD_CALL, "The TUN channel has already been started.");

  // The plan is checked before the system is touched.
  BuildTunnelRoutingPlan(parameters, 0, dns_);

  auto tun = std::make_unique<TunInterface>(requestedName_);
  tun->SetUp([&](TunInterface& interface) {
    // A client killed without its clean-up leaves only rules behind (the routes went with its
    // device); they would send traffic into a table that no device serves any more. Removed
    // once this client holds its device, so a start that fails early leaves them alone.
    NetlinkSocket netlink;
    if (std::size_t removed = DeleteRulesInPriorityRange(netlink, kFirstRulePriority, kLastRulePriority)) {
      OutputDebugStringUtf8("TUN channel: removed " + std::to_string(removed) + " leftover policy rules\n");
    }
    // Its name servers too: resolvconf keeps them by interface name, past the device's end.
    nameServers_.RemoveLeftover(interface.Name());
    const TunnelRoutingPlan plan = BuildTunnelRoutingPlan(parameters, interface.Index(), dns_);
    interface.Configure(plan.address, plan.mtu);
    for (const auto& route : plan.routes) interface.AddRoute(route);
    for (const auto& rule : plan.rules) interface.AddRule(rule);
    if (nameServers_.Apply(interface.Name(), plan.nameServers)) {
      const std::string name = interface.Name();
      interface.AddUndo("removing the name servers of " + name, [this, name] { nameServers_.Remove(name); });
    }
  });

  interface_ = std::move(tun);
  started_ = true;
  mtu_.store(parameters.mtuSize);
  running_.store(interface_->Device());
}

bool TunChannelBackend::ReadOutgoing(PacketBatch& batch, std::chrono::milliseconds timeout) {
  std::shared_ptr<TunDevice> device = running_.load();
  if (!device) {
    if (closing_.load()) return false;
    std::this_thread::sleep_for(timeout);  // not started yet
    return !closing_.load();
  }
  try {
    const std::size_t before = batch.Size();
    const bool open = device->ReadBatch(batch, kMaxOutgoingBatch, timeout);
    // The kernel also sends IPv6 link-local traffic (router solicitations, MLD) into the device;
    // the channel carries IPv4 only, so such packets never reach the plug-in. Nor does a packet
    // longer than the MTU: the device cuts offloaded TCP by the kernel's segment size, which the
    // MTU bounds, and the peer must never receive more than its interface admits.
    const std::size_t mtu = mtu_.load();
    batch.RemoveIf(
        [mtu](std::span<const std::uint8_t> packet) {
          return packet.empty() || (packet[0] >> 4) != 4 || packet.size() > mtu;
        },
        before);
    return open;
  } catch (const PlatformError& error) {
    // Reads fail only when the device itself broke; the pump ends, the channel's stop cleans up.
    OutputDebugStringUtf8("TUN channel: " + error.messageUtf8() + "\n");
    return false;
  }
}

void TunChannelBackend::DeliverIncoming(std::span<const std::uint8_t> packet) {
  std::shared_ptr<TunDevice> device = running_.load();
  if (!device || packet.empty()) return;
  if (packet.size() > mtu_.load()) {
    OutputDebugStringUtf8("TUN channel: an incoming packet of " + std::to_string(packet.size()) +
                          " bytes is longer than the MTU and was dropped\n");
    return;
  }
  if (!device->WriteCoalesced(packet)) ReportRefusedWrite(*device);
}

void TunChannelBackend::FlushIncoming() {
  std::shared_ptr<TunDevice> device = running_.load();
  if (device && !device->FlushWrites()) ReportRefusedWrite(*device);
}

void TunChannelBackend::ReportRefusedWrite(const TunDevice& device) {
  if (!device.IsClosed()) OutputDebugStringUtf8("TUN channel: the kernel did not take a write of incoming packets\n");
}

void TunChannelBackend::Close() {
  closing_.store(true);
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (!interface_) return;
  const std::string failures = interface_->Release();  // name servers, rules, routes, then the device
  if (!failures.empty()) WriteErrLine("TUN channel: cleaning up failed: " + failures);
}

std::string TunChannelBackend::InterfaceName() const {
  std::lock_guard lock(mutex_);
  return interface_ ? interface_->Name() : std::string();
}

int TunChannelBackend::InterfaceIndex() const {
  std::lock_guard lock(mutex_);
  return interface_ ? interface_->Index() : 0;
}

}  // namespace platform::vpn
