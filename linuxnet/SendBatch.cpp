#include "linuxnet/SendBatch.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <stdexcept>

namespace halvoro::linuxnet {

void SendBatch::Add(const Endpoint& to, std::span<const std::uint8_t> datagram) {
  const std::span<std::uint8_t> room = Append(to, datagram.size());
  if (!datagram.empty()) std::memcpy(room.data(), datagram.data(), datagram.size());
}

std::span<std::uint8_t> SendBatch::Append(const Endpoint& to, std::size_t size) {
  if (capacity_ - used_ < size) {
    const std::size_t capacity = std::max({capacity_ * 2, used_ + size, std::size_t{16384}});
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (used_ != 0) std::memcpy(grown.get(), bytes_.get(), used_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }
  entries_.push_back(Entry{to.ToSockaddr(), used_, size});
  const std::span<std::uint8_t> room(bytes_.get() + used_, size);
  used_ += size;
  return room;
}

void SendBatch::Reorder(std::span<const std::uint32_t> order) {
  reordered_.clear();
  for (const std::uint32_t i : order) reordered_.push_back(entries_.at(i));
  if (reordered_.size() != entries_.size()) throw std::invalid_argument("a reorder lists every datagram once");
  entries_.swap(reordered_);
}

SendBatch& SendBatch::operator=(SendBatch&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = std::move(other.bytes_);
  used_ = std::exchange(other.used_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  entries_ = std::move(other.entries_);
  reordered_ = std::move(other.reordered_);
  other.entries_.clear();
  other.reordered_.clear();
  return *this;
}

void SendBatch::Clear() noexcept {
  entries_.clear();
  used_ = 0;
}

}  // namespace halvoro::linuxnet
