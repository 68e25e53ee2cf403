#include "platform/foundation/PacketBatch.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace platform {
namespace {

// The first arena holds a few full-size Ethernet packets; growth doubles it from there.
constexpr std::size_t kInitialCapacity = 16 * 1024;

}  // namespace

PacketBatch::PacketBatch(PacketBatch&& other) noexcept
    : arena_(std::move(other.arena_)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

PacketBatch& PacketBatch::operator=(PacketBatch&& other) noexcept {
  if (this != &other) {
    arena_ = std::move(other.arena_);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

void PacketBatch::Append(std::span<const std::uint8_t> packet) {
  std::unique_ptr<std::uint8_t[]> retired;  // `packet` may point into it: freed after the copy
  const std::span<std::uint8_t> out = Place(packet.size(), retired);
  if (!packet.empty()) std::memcpy(out.data(), packet.data(), packet.size());
}

std::span<std::uint8_t> PacketBatch::AppendUninitialized(std::size_t length) {
  std::unique_ptr<std::uint8_t[]> retired;
  return Place(length, retired);
}

std::span<std::uint8_t> PacketBatch::Place(std::size_t length, std::unique_ptr<std::uint8_t[]>& retired) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (length > kMax - used_) throw std::length_error("PacketBatch: the packets outgrow the address space");
  const std::size_t needed = used_ + length;
  if (needed > capacity_) {
    std::size_t capacity = capacity_ == 0 ? kInitialCapacity : (capacity_ <= kMax / 2 ? capacity_ * 2 : kMax);
    capacity = std::max(capacity, needed);
    // Default-initialised: the bytes past used_ are about to be overwritten, so not zeroed.
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    if (used_ != 0) std::memcpy(grown.get(), arena_.get(), used_);
    retired = std::exchange(arena_, std::move(grown));
    capacity_ = capacity;
  }
  entries_.push_back({used_, length});  // if this throws, the batch only has a larger arena
  used_ = needed;
  return {arena_.get() + entries_.back().offset, length};
}

void PacketBatch::TruncateTo(std::size_t count) {
  if (count >= entries_.size()) return;
  entries_.resize(count);
  // Entries are in arena order, so the last kept one ends where the kept bytes end.
  used_ = entries_.empty() ? 0 : entries_.back().offset + entries_.back().length;
}

}  // namespace platform
