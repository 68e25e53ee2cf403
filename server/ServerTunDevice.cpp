#include "server/ServerTunDevice.h"

#include <algorithm>
#include <mutex>
#include <string>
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
  // With several lanes the device has a queue per lane (the first is the device's own): each
  // lane's reader gets the flows the kernel hashes to its queue, and each lane writes through its
  // own queue with its own coalescer.
  ServerTunDevice(const std::string& name, const AddressPool& pool, std::size_t lanes)
      : interface_(name, /*multiQueue=*/lanes > 1) {
    interface_.SetUp([&](linuxnet::TunInterface& tun) {
      // The tunnel carries IPv4 only: no IPv6 on the device, so the kernel sends no router
      // solicitations into it, which would only be counted as dropped.
      tun.Configure({Ipv4Text(pool.ServerAddress()), 32}, kServerTunMtu, /*disableIpv6=*/true);
      tun.AddRoute({{Ipv4Text(pool.Prefix().network), static_cast<std::uint8_t>(pool.Prefix().length)},
                    linuxnet::RouteType::Unicast, tun.Index(), kMainTable});
      // The kernel takes at most 256 queues per device; shards beyond share the device's own
      // coalescer (WriteFrom falls back to Write) and the readers of the 256.
      constexpr std::size_t kMaxQueues = 256;
      for (std::size_t i = 0; i < std::clamp<std::size_t>(lanes, 1, kMaxQueues); ++i) {
        auto lane = std::make_unique<Lane>();
        if (i == 0) {
          lane->queue = tun.Device();
        } else {
          lane->queue = linuxnet::TunDevice::AttachQueue(*tun.Device());
          // Closed before the route and the first queue: the interface goes with the last queue.
          tun.AddUndo("closing queue " + std::to_string(i) + " of " + tun.Name(), [queue = lane->queue] { queue->Close(); });
        }
        lanes_.push_back(std::move(lane));
      }
    });
    device_ = interface_.Device();
  }

  ~ServerTunDevice() override { Release(); }

  bool ReadBatch(platform::PacketBatch& batch, std::size_t maxPackets,
                 std::chrono::milliseconds timeout) override {
    return ReadBatchFrom(0, batch, maxPackets, timeout);
  }
  std::size_t ReadLanes() const override { return lanes_.size(); }
  bool ReadBatchFrom(std::size_t lane, platform::PacketBatch& batch, std::size_t maxPackets,
                     std::chrono::milliseconds timeout) override {
    try {
      return lanes_[lane < lanes_.size() ? lane : 0]->queue->ReadBatch(batch, maxPackets, timeout);
    } catch (const platform::PlatformError& error) {
      throw std::runtime_error(error.messageUtf8());
    }
  }

  bool Write(Vellicor::ByteView packet) override { return device_->WriteCoalesced(packet); }
  bool Flush() override { return device_->FlushWrites(); }
  // A shard's writes: its own queue and coalescer, so the shards do not queue behind one lock
  // for the device's writes (each write runs the kernel's receive path for the packet). The
  // lane's lock only guards against a second thread writing for the same shard; it is not
  // contended.
  bool WriteFrom(std::size_t lane, Vellicor::ByteView packet) override {
    if (lane >= lanes_.size()) return Write(packet);
    Lane& own = *lanes_[lane];
    std::lock_guard lock(own.mutex);
    return own.queue->WriteCoalesced(own.coalescer, packet);
  }
  bool FlushFrom(std::size_t lane) override {
    if (lane >= lanes_.size()) return Flush();
    Lane& own = *lanes_[lane];
    std::lock_guard lock(own.mutex);
    return own.queue->FlushWrites(own.coalescer);
  }

  void Close() override {
    const std::string failures = Release();
    if (!failures.empty()) throw std::runtime_error("cleaning up the TUN device failed: " + failures);
  }

 private:
  // Runs the undo steps (the extra queues, the route, then the device) once; returns their
  // failures.
  std::string Release() noexcept {
    std::lock_guard lock(closeMutex_);
    return interface_.Release();
  }

  linuxnet::TunInterface interface_;
  std::shared_ptr<linuxnet::TunDevice> device_;
  struct Lane {
    std::shared_ptr<linuxnet::TunDevice> queue;
    std::mutex mutex;  // guards coalescer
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
