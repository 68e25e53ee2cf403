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
  Advance(now);
  if (index < 0 || index >= limits_.maxFragmentsPerPacket) {
    return false;
  }

  // A fragment that completes its packet is not stored: the packet is built from the stored
  // fragments and this one, and the entry goes. A lone fragment 0 of 1 needs no entry at all.
  auto it = entries_.find(packetNumber);
  if (it == entries_.end()) {
    if (index == 0 && count == 1) {
      completed.assign(fragment.begin(), fragment.end());
      return true;
    }
    it = CreateEntry(packetNumber, now);
  } else if (Completes(it->second, index, count)) {
    Assemble(it->second, index, fragment, completed);
    RemoveEntry(it);
    return true;
  }

  PartialPacket& packet = it->second;
  Store(packet, index, fragment);
  packet.highestIndex = std::max(packet.highestIndex, index);
  packet.lastUpdate = now;
  if (newest_ != &packet) {
    Unlink(packet);
    LinkNewest(packet);
  }
  EnforceByteLimit();
  return false;
}

bool ReassemblyTable::Completes(const PartialPacket& packet, std::int32_t index, std::int32_t count) {
  const auto present = [&](std::int32_t i) {
    const auto position = static_cast<std::size_t>(i);
    return position < packet.slots.size() && packet.slots[position].present;
  };
  if (packet.storedCount + (present(index) ? 0 : 1) != count) {
    return false;
  }
  const std::int32_t highest = std::max(packet.highestIndex, index);
  for (std::int32_t i = 0; i <= highest; ++i) {
    if (i != index && !present(i)) {
      return false;
    }
  }
  return true;
}

void ReassemblyTable::Assemble(PartialPacket& packet, std::int32_t index, ByteView fragment, Bytes& completed) {
  const std::int32_t highest = std::max(packet.highestIndex, index);
  const auto bytesOf = [&](std::int32_t i) {
    return i == index ? fragment : ByteView(packet.slots[static_cast<std::size_t>(i)].bytes);
  };
  std::size_t total = 0;
  for (std::int32_t i = 0; i <= highest; ++i) {
    total += bytesOf(i).size();
  }
  // A stored first fragment's buffer becomes the packet (the caller's old buffer takes its place
  // for reuse), so only the later fragments are copied; for the usual two-fragment packet that is
  // the short tail. The entry's charged footprint is what RemoveEntry releases, whatever the swap
  // did.
  if (index == 0) {
    completed.assign(fragment.begin(), fragment.end());
  } else {
    completed.swap(packet.slots[0].bytes);
  }
  completed.reserve(total);
  for (std::int32_t i = 1; i <= highest; ++i) {
    const ByteView bytes = bytesOf(i);
    completed.insert(completed.end(), bytes.begin(), bytes.end());
  }
}

bool ReassemblyTable::Advance(std::int64_t now) {
  if (now - lastPurge_ < kPurgeInterval) {
    return false;
  }
  lastPurge_ = now;
  Purge(now);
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
  // The footprint grows by what this call adds to the slot array and to the one slot's buffer (a
  // resize moves the other slots' buffers, keeping their capacities). Buffers only grow while an
  // entry lives, so the footprint never shrinks here.
  std::size_t grown = 0;
  const auto position = static_cast<std::size_t>(index);
  if (packet.slots.size() <= position) {
    const std::size_t slotsBefore = packet.slots.capacity();
    packet.slots.resize(position + 1);
    grown += (packet.slots.capacity() - slotsBefore) * sizeof(Slot);
  }
  Slot& slot = packet.slots[position];
  const std::size_t bytesBefore = slot.bytes.capacity();
  slot.bytes.assign(fragment.begin(), fragment.end());
  grown += slot.bytes.capacity() - bytesBefore;
  if (!slot.present) {
    slot.present = true;
    ++packet.storedCount;
  }
  packet.footprint += grown;
  storedBytes_ += grown;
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
