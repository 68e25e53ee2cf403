#pragma once
// The client pool of a forwarding server, shared by its shards: addresses are handed out under a
// lock of its own, and for every address the pool keeps the shard whose session holds it, which
// the device reader reads without that lock (one atomic per address) to find the shard of a
// packet's destination. One pool for all shards, so no shard runs out of addresses while another
// has them to spare.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "server/AddressPool.h"

namespace halvoro::server {

class ClientPool {
 public:
  explicit ClientPool(AddressPool pool);

  const Ipv4Prefix& Prefix() const noexcept { return prefix_; }
  std::uint32_t ServerAddress() const noexcept { return serverAddress_; }
  std::size_t Capacity() const noexcept { return capacity_; }

  // A free client address for a session of `shard`, or nothing when the pool is exhausted.
  std::optional<std::uint32_t> Acquire(std::size_t shard);
  void Release(std::uint32_t address);
  // The shard whose session holds `address`, if any.
  std::optional<std::size_t> ShardOf(std::uint32_t address) const noexcept;

 private:
  std::optional<std::size_t> Slot(std::uint32_t address) const noexcept;

  const Ipv4Prefix prefix_;
  const std::uint32_t serverAddress_;
  const std::size_t capacity_;
  const std::uint32_t first_;  // the first client address
  std::mutex mutex_;           // guards addresses_
  AddressPool addresses_;
  // Per client address: 0 when free, else the holding shard + 1.
  std::unique_ptr<std::atomic<std::uint32_t>[]> holders_;
};

}  // namespace halvoro::server
