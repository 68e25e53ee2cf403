#pragma once
// A batch of IP packets in one byte arena: each packet is an (offset, length) entry into it, so a
// reader that keeps one batch and clears it between reads allocates nothing once the arena and
// the entry list have grown to its largest batch (Clear keeps both).
//
// Producers copy a packet in (Append) or write it straight into the arena (AppendUninitialized);
// TruncateTo takes back what was appended since an earlier Size(), RemoveIf drops packets and
// keeps the order of the rest. Entries are in arena order: each starts at or after the end of the
// one before.
//
// The spans that operator[] and AppendUninitialized return point into the arena: they stay valid
// until the next append (which may move the arena) or until Clear. Offsets stay valid across
// growth. Not thread-safe: one owner at a time, as any container.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform {

class PacketBatch {
 public:
  PacketBatch() = default;
  PacketBatch(PacketBatch&& other) noexcept;
  PacketBatch& operator=(PacketBatch&& other) noexcept;
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  std::size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

  std::span<std::uint8_t> operator[](std::size_t index) {
    const Entry& entry = entries_[index];
    return {arena_.get() + entry.offset, entry.length};
  }
  std::span<const std::uint8_t> operator[](std::size_t index) const {
    const Entry& entry = entries_[index];
    return {arena_.get() + entry.offset, entry.length};
  }

  // Appends a copy of `packet` (which may lie in this batch's own arena).
  void Append(std::span<const std::uint8_t> packet);

  // Appends a packet of `length` bytes whose contents the caller writes into the returned span
  // before anything reads it; the bytes are not initialised. Raises std::length_error when the
  // arena would outgrow the address space, std::bad_alloc when memory runs out; the batch is
  // unchanged then.
  std::span<std::uint8_t> AppendUninitialized(std::size_t length);

  // Keeps the first `count` packets and takes back the room of the others, so that a producer
  // that fails half-way can return the batch to the Size() it had before. Nothing when count >= Size().
  void TruncateTo(std::size_t count);

  // Drops the packets from index `first` on for which `drop(std::span<const std::uint8_t>)` is
  // true; the others keep their order. Only the entry list changes. Returns how many were dropped.
  template <typename Predicate>
  std::size_t RemoveIf(Predicate drop, std::size_t first = 0) {
    const std::size_t before = entries_.size();
    const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(std::min(first, before));
    entries_.erase(std::remove_if(from, entries_.end(),
                                  [&](const Entry& entry) {
                                    return drop(std::span<const std::uint8_t>(arena_.get() + entry.offset, entry.length));
                                  }),
                   entries_.end());
    return before - entries_.size();
  }

  // Empties the batch; the arena and the entry list keep their capacity.
  void Clear() {
    entries_.clear();
    used_ = 0;
  }
  // Empties the batch and frees its arena and entry list (a reader gone idle).
  void Release() noexcept {
    Clear();
    arena_.reset();
    capacity_ = 0;
    entries_ = {};
  }

 private:
  struct Entry {
    std::size_t offset;
    std::size_t length;
  };

  // Appends an entry of `length` bytes at the end of the arena, growing it if needed. An arena
  // that growth replaces moves to `retired`, so a caller copying from it can finish first.
  std::span<std::uint8_t> Place(std::size_t length, std::unique_ptr<std::uint8_t[]>& retired);

  std::unique_ptr<std::uint8_t[]> arena_;
  std::size_t capacity_ = 0;  // bytes in arena_
  std::size_t used_ = 0;      // bytes from the start of arena_ that entries may refer to
  std::vector<Entry> entries_;
};

}  // namespace platform
