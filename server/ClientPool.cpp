#include "server/ClientPool.h"

namespace halvoro::server {

ClientPool::ClientPool(AddressPool pool)
    : prefix_(pool.Prefix()),
      serverAddress_(pool.ServerAddress()),
      capacity_(pool.Capacity()),
      first_(pool.ServerAddress() + 1),
      addresses_(std::move(pool)),
      holders_(std::make_unique<std::atomic<std::uint32_t>[]>(capacity_)) {}

std::optional<std::size_t> ClientPool::Slot(std::uint32_t address) const noexcept {
  if (address < first_ || address - first_ >= capacity_) return std::nullopt;
  return address - first_;
}

std::optional<std::uint32_t> ClientPool::Acquire(std::size_t shard) {
  std::lock_guard lock(mutex_);
  const auto address = addresses_.Acquire();
  if (address) holders_[*Slot(*address)].store(static_cast<std::uint32_t>(shard + 1), std::memory_order_release);
  return address;
}

void ClientPool::Release(std::uint32_t address) {
  const auto slot = Slot(address);
  if (!slot) return;
  std::lock_guard lock(mutex_);
  holders_[*slot].store(0, std::memory_order_release);
  addresses_.Release(address);
}

std::optional<std::size_t> ClientPool::ShardOf(std::uint32_t address) const noexcept {
  const auto slot = Slot(address);
  if (!slot) return std::nullopt;
  const std::uint32_t holder = holders_[*slot].load(std::memory_order_acquire);
  if (holder == 0) return std::nullopt;
  return holder - 1;
}

}  // namespace halvoro::server
