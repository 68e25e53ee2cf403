#include "server/ClientPool.h"

namespace halvoro::server {

ClientPool::ClientPool(AddressPool pool)
    : prefix_(pool.Prefix()),
      serverAddress_(pool.ServerAddress()),
      capacity_(pool.Capacity()),
      first_(pool.ServerAddress() + 1),
      addresses_(std::move(pool)),
      blocks_(std::make_unique<std::atomic<Block*>[]>((capacity_ + kBlock - 1) / kBlock)) {}

std::optional<std::size_t> ClientPool::Slot(std::uint32_t address) const noexcept {
  if (address < first_ || address - first_ >= capacity_) return std::nullopt;
  return address - first_;
}

std::atomic<std::uint32_t>* ClientPool::Holder(std::size_t slot) const noexcept {
  Block* block = blocks_[slot / kBlock].load(std::memory_order_acquire);
  return block == nullptr ? nullptr : &block->holders[slot % kBlock];
}

std::optional<std::uint32_t> ClientPool::Acquire(std::size_t shard) {
  std::lock_guard lock(mutex_);
  const auto address = addresses_.Acquire();
  if (!address) return std::nullopt;
  const std::size_t slot = *Slot(*address);
  std::atomic<Block*>& published = blocks_[slot / kBlock];
  if (published.load(std::memory_order_relaxed) == nullptr) {
    auto block = std::make_unique<Block>();
    published.store(block.get(), std::memory_order_release);
    owned_.push_back(std::move(block));
  }
  Holder(slot)->store(static_cast<std::uint32_t>(shard + 1), std::memory_order_release);
  return address;
}

void ClientPool::Release(std::uint32_t address) {
  const auto slot = Slot(address);
  if (!slot) return;
  std::lock_guard lock(mutex_);
  if (auto* holder = Holder(*slot)) holder->store(0, std::memory_order_release);
  addresses_.Release(address);
}

std::optional<std::size_t> ClientPool::ShardOf(std::uint32_t address) const noexcept {
  const auto slot = Slot(address);
  if (!slot) return std::nullopt;
  const auto* holder = Holder(*slot);
  if (holder == nullptr) return std::nullopt;
  const std::uint32_t value = holder->load(std::memory_order_acquire);
  if (value == 0) return std::nullopt;
  return value - 1;
}

}  // namespace halvoro::server
