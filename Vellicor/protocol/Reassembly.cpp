#include "Vellicor/protocol/Reassembly.h"

#include <algorithm>
#include <iterator>

namespace Vellicor {
namespace {

// Map node, recency links and bookkeeping of one entry, charged beside its buffers.
constexpr std::size_t kEntryOverhead = 128;
// A removed entry is kept for reuse only when it is this small (the usual one or two fragments).
constexpr std::size_t kSpareFootprintLimit = 16 * 1024;

}  // namespace

ReassemblyTable::ReassemblyTable(std::int64_t creationTime, ReassemblyLimits limits)
    : limits_(limits), lastPurge_(creationTime) {}

ReassemblyTable::~ReassemblyTable() = default;

std::optional<Bytes> ReassemblyTable::AddFragment(std::int64_t now, std::int32_t packetNumber, std::int32_t index,
                                                  std::int32_t count, ByteView fragment) {
  Bytes completed;
  if (AddFragment(now, packetNumber, index, count, fragment, completed)) {
    return completed;
  }
  return std::nullopt;
}

bool ReassemblyTable::AddFragment(std::int64_t now, std::int32_t packetNumber, std::int32_t index,
                                  std::int32_t count, ByteView fragment, Bytes& completed) {
  if (now - lastPurge_ >= kPurgeInterval) {
    lastPurge_ = now;
    Purge(now);
  }
  if (index < 0 || index >= limits_.maxFragmentsPerPacket) {
    return false;
  }

  auto it = entries_.find(packetNumber);
  if (it == entries_.end()) {
    it = CreateEntry(packetNumber, now);
  }
  PartialPacket& packet = it->second;
  Store(packet, index, fragment);
  packet.highestIndex = std::max(packet.highestIndex, index);
  packet.lastUpdate = now;
  Unlink(packet);
  LinkNewest(packet);

  bool complete = packet.storedCount == count;
  std::size_t total = 0;
  for (std::int32_t i = 0; complete && i <= packet.highestIndex; ++i) {
    const Slot& slot = packet.slots[static_cast<std::size_t>(i)];
    complete = slot.present;
    total += slot.bytes.size();
  }
  if (!complete) {
    EnforceByteLimit();
    return false;
  }

  // The first fragment's buffer becomes the packet (the caller's old buffer takes its place for
  // reuse), so only the later fragments are copied; for the usual two-fragment packet that is the
  // short tail. The entry's charged footprint is what RemoveEntry releases, whatever the swap did.
  completed.swap(packet.slots[0].bytes);
  completed.reserve(total);
  for (std::int32_t i = 1; i <= packet.highestIndex; ++i) {
    const Bytes& bytes = packet.slots[static_cast<std::size_t>(i)].bytes;
    completed.insert(completed.end(), bytes.begin(), bytes.end());
  }
  RemoveEntry(it);
  return true;
}

std::size_t ReassemblyTable::FragmentsStored(std::int32_t packetNumber) const {
  const auto it = entries_.find(packetNumber);
  return it == entries_.end() ? 0 : static_cast<std::size_t>(it->second.storedCount);
}

ReassemblyTable::Entries::iterator ReassemblyTable::CreateEntry(std::int32_t packetNumber, std::int64_t now) {
  Entries::iterator it;
  if (!spare_.empty()) {
    spare_.key() = packetNumber;
    it = entries_.insert(std::move(spare_)).position;
  } else {
    it = entries_.try_emplace(packetNumber).first;
  }
  PartialPacket& packet = it->second;
  packet.storedCount = 0;
  packet.highestIndex = 0;
  packet.lastUpdate = now;
  packet.packetNumber = packetNumber;
  packet.footprint = Footprint(packet);
  storedBytes_ += packet.footprint;
  LinkNewest(packet);
  return it;
}

void ReassemblyTable::Store(PartialPacket& packet, std::int32_t index, ByteView fragment) {
  const std::size_t before = Footprint(packet);
  const auto position = static_cast<std::size_t>(index);
  if (packet.slots.size() <= position) {
    packet.slots.resize(position + 1);
  }
  Slot& slot = packet.slots[position];
  slot.bytes.assign(fragment.begin(), fragment.end());
  if (!slot.present) {
    slot.present = true;
    ++packet.storedCount;
  }
  // Buffers only grow while an entry lives, so the footprint never shrinks here.
  const std::size_t after = Footprint(packet);
  packet.footprint += after - before;
  storedBytes_ += after - before;
}

void ReassemblyTable::RemoveEntry(Entries::iterator it) {
  PartialPacket& packet = it->second;
  Unlink(packet);
  storedBytes_ -= packet.footprint;
  const std::size_t footprint = packet.footprint;
  Entries::node_type node = entries_.extract(it);
  if (spare_.empty() && footprint <= kSpareFootprintLimit) {
    for (Slot& slot : node.mapped().slots) {
      slot.present = false;
      slot.bytes.clear();
    }
    spare_ = std::move(node);
  }
}

void ReassemblyTable::Purge(std::int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    if (now - it->second.lastUpdate >= kIdleLimit) {
      RemoveEntry(it);
    }
    it = next;
  }
}

void ReassemblyTable::EnforceByteLimit() {
  while (storedBytes_ > limits_.maxStoredBytes && oldest_ != nullptr) {
    RemoveEntry(entries_.find(oldest_->packetNumber));
  }
}

void ReassemblyTable::LinkNewest(PartialPacket& packet) {
  packet.older = newest_;
  packet.newer = nullptr;
  if (newest_ != nullptr) {
    newest_->newer = &packet;
  } else {
    oldest_ = &packet;
  }
  newest_ = &packet;
}

void ReassemblyTable::Unlink(PartialPacket& packet) {
  if (packet.older != nullptr) {
    packet.older->newer = packet.newer;
  } else if (oldest_ == &packet) {
    oldest_ = packet.newer;
  }
  if (packet.newer != nullptr) {
    packet.newer->older = packet.older;
  } else if (newest_ == &packet) {
    newest_ = packet.older;
  }
  packet.older = nullptr;
  packet.newer = nullptr;
}

std::size_t ReassemblyTable::Footprint(const PartialPacket& packet) {
  std::size_t total = kEntryOverhead + packet.slots.capacity() * sizeof(Slot);
  for (const Slot& slot : packet.slots) {
    total += slot.bytes.capacity();
  }
  return total;
}

}  // namespace Vellicor
