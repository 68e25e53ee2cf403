#include "server/ServerTunDevice.h"

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "linuxnet/Netlink.h"
#include "linuxnet/TunDevice.h"
#include "linuxnet/UndoSteps.h"
#include "platform/foundation/PlatformError.h"

namespace halvoro::server {
namespace {

constexpr std::uint32_t kMainTable = 254;

// The tunnel carries IPv4 only; without IPv6 on the device the kernel sends no router
// solicitations into it, which would only be counted as dropped. Best effort: a kernel without
// IPv6 has no such switch. The name has passed the device's checks (no '/'), so the path is ours.
void DisableIpv6(const std::string& name) {
  std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1\n";
}

class ServerTunDevice final : public PacketDevice {
 public:
  ServerTunDevice(const std::string& name, const AddressPool& pool)
      : device_(std::make_shared<linuxnet::TunDevice>(name)) {
    const std::shared_ptr<linuxnet::TunDevice> device = device_;
    undo_.Add("closing " + device->Name(), [device] { device->Close(); });
    try {
      linuxnet::NetlinkSocket netlink;
      linuxnet::AddAddress(netlink, device->Index(), {Ipv4Text(pool.ServerAddress()), 32});
      linuxnet::SetMtu(netlink, device->Index(), kServerTunMtu);
      DisableIpv6(device->Name());
      linuxnet::SetLinkUp(netlink, device->Index());
      const linuxnet::RouteSpec route{{Ipv4Text(pool.Prefix().network), static_cast<std::uint8_t>(pool.Prefix().length)},
                                      linuxnet::RouteType::Unicast, device->Index(), kMainTable};
      linuxnet::AddRoute(netlink, route);
      // Undo steps open their own netlink socket: they run later, on whichever thread stops.
      undo_.Add("deleting route " + linuxnet::Describe(route), [route] {
        linuxnet::NetlinkSocket socket;
        linuxnet::DeleteRoute(socket, route);
      });
    } catch (const platform::PlatformError& error) {
      const std::string failures = undo_.RunAll();
      if (failures.empty()) throw;
      throw platform::PlatformError(error.code(), error.messageUtf8() + " (undoing what was set up failed too: " +
                                                      failures + ")");
    }
  }

  ~ServerTunDevice() override { Release(); }

  bool ReadBatch(platform::PacketBatch& batch, std::size_t maxPackets,
                 std::chrono::milliseconds timeout) override {
    try {
      return device_->ReadBatch(batch, maxPackets, timeout);
    } catch (const platform::PlatformError& error) {
      throw std::runtime_error(error.messageUtf8());
    }
  }

  bool Write(Vellicor::ByteView packet) override { return device_->WriteCoalesced(packet); }
  bool Flush() override { return device_->FlushWrites(); }

  void Close() override {
    const std::string failures = Release();
    if (!failures.empty()) throw std::runtime_error("cleaning up the TUN device failed: " + failures);
  }

 private:
  // Runs the undo steps (the route, then the device) once; returns their failures.
  std::string Release() noexcept {
    std::lock_guard lock(closeMutex_);
    return undo_.RunAll();
  }

  std::shared_ptr<linuxnet::TunDevice> device_;
  std::mutex closeMutex_;  // serialises Close; guards undo_
  linuxnet::UndoSteps undo_;
};

}  // namespace

std::unique_ptr<PacketDevice> OpenServerTunDevice(const std::string& name, const AddressPool& pool) {
  try {
    return std::make_unique<ServerTunDevice>(name, pool);
  } catch (const platform::PlatformError& error) {
    throw std::runtime_error(error.messageUtf8());
  }
}

}  // namespace halvoro::server
