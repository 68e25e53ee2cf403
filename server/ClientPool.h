#pragma once
// The client pool of a forwarding server, shared by its shards: addresses are handed out under a
// lock of its own, and for every address the pool keeps the shard whose session holds it, which
// the device readers read without that lock (one atomic per address) to find the shard of a
// packet's destination. One pool for all shards, so no shard runs out of addresses while another
// has them to spare. The holders are kept in blocks of kBlock addresses, each made when its first
// address is handed out, so a large pool (a /8 has 16 million addresses) costs only what its
// sessions use.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
  static constexpr std::size_t kBlock = 4096;
  struct Block {
    std::atomic<std::uint32_t> holders[kBlock];  // value-initialised (C++20): every holder 0
  };

  std::optional<std::size_t> Slot(std::uint32_t address) const noexcept;
  std::atomic<std::uint32_t>* Holder(std::size_t slot) const noexcept;  // nullptr: its block is not made

  const Ipv4Prefix prefix_;
  const std::uint32_t serverAddress_;
  const std::size_t capacity_;
  const std::uint32_t first_;  // the first client address
  std::mutex mutex_;           // guards addresses_ and making blocks
  AddressPool addresses_;
  // Per client address: 0 when free, else the holding shard + 1. A block, once published, stays
  // until the pool goes.
  std::unique_ptr<std::atomic<Block*>[]> blocks_;
  std::vector<std::unique_ptr<Block>> owned_;  // the blocks made (guarded by mutex_)
};

}  // namespace halvoro::server
