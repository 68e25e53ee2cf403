#include "server/ServerTunDevice.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "linuxnet/TunCoalesce.h"
#include "linuxnet/TunDevice.h"
#include "linuxnet/TunInterface.h"
#include "platform/foundation/PlatformError.h"

namespace halvoro::server {
namespace {

constexpr std::uint32_t kMainTable = 254;

class ServerTunDevice final : public PacketDevice {
 public:
  ServerTunDevice(const std::string& name, const AddressPool& pool, std::size_t lanes) : interface_(name) {
    interface_.SetUp([&pool](linuxnet::TunInterface& tun) {
      // The tunnel carries IPv4 only: no IPv6 on the device, so the kernel sends no router
      // solicitations into it, which would only be counted as dropped.
      tun.Configure({Ipv4Text(pool.ServerAddress()), 32}, kServerTunMtu, /*disableIpv6=*/true);
      tun.AddRoute({{Ipv4Text(pool.Prefix().network), static_cast<std::uint8_t>(pool.Prefix().length)},
                    linuxnet::RouteType::Unicast, tun.Index(), kMainTable});
    });
    device_ = interface_.Device();
    for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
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
  // A shard's writes: its own coalescer, so the shards do not queue behind one lock for the
  // device's writes (each write runs the kernel's receive path for the packet). The lane's lock
  // only guards against a second thread writing for the same shard; it is not contended.
  bool WriteFrom(std::size_t lane, Vellicor::ByteView packet) override {
    if (lane >= lanes_.size()) return Write(packet);
    Lane& own = *lanes_[lane];
    std::lock_guard lock(own.mutex);
    return device_->WriteCoalesced(own.coalescer, packet);
  }
  bool FlushFrom(std::size_t lane) override {
    if (lane >= lanes_.size()) return Flush();
    Lane& own = *lanes_[lane];
    std::lock_guard lock(own.mutex);
    return device_->FlushWrites(own.coalescer);
  }

  void Close() override {
    const std::string failures = Release();
    if (!failures.empty()) throw std::runtime_error("cleaning up the TUN device failed: " + failures);
  }

 private:
  // Runs the undo steps (the route, then the device) once; returns their failures.
  std::string Release() noexcept {
    std::lock_guard lock(closeMutex_);
    return interface_.Release();
  }

  linuxnet::TunInterface interface_;
  std::shared_ptr<linuxnet::TunDevice> device_;
  struct Lane {
    std::mutex mutex;
    linuxnet::TcpCoalescer coalescer;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;  // one per shard, fixed after construction
  std::mutex closeMutex_;  // serialises Close and the destructor's release
};

}  // namespace

std::unique_ptr<PacketDevice> OpenServerTunDevice(const std::string& name, const AddressPool& pool,
                                                  std::size_t lanes) {
  try {
    return std::make_unique<ServerTunDevice>(name, pool, lanes);
  } catch (const platform::PlatformError& error) {
    throw std::runtime_error(error.messageUtf8());
  }
}

}  // namespace halvoro::server
