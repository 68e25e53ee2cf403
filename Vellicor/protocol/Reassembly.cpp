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

ReassemblyTable::ReassemblyTable(ReassemblyLimits limits) : limits_(limits) {}

ReassemblyTable::~ReassemblyTable() = default;

std::optional<Bytes> ReassemblyTable::AddFragment(std::int64_t now, std::uint16_t packetNumber, std::int32_t index,
                                                  std::int32_t count, ByteView fragment) {
  Bytes completed;
  if (AddFragment(now, packetNumber, index, count, fragment, completed)) {
    return completed;
  }
  return std::nullopt;
}

bool ReassemblyTable::AddFragment(std::int64_t now, std::uint16_t packetNumber, std::int32_t index,
                                  std::int32_t count, ByteView fragment, Bytes& completed) {
  Advance(now, packetNumber);
  if (index < 0 || index >= limits_.maxFragmentsPerPacket) {
    return false;
  }

  // An entry that is no longer current may still be in the table when it was created out of
  // order (a caller's held fragment, stored late with its arrival time): it goes first, so a
  // fragment never joins one whose number may have come round since.
  auto it = entries_.find(packetNumber);
  if (it != entries_.end() && !Current(packetNumber, it->second.created, now)) {
    RemoveEntry(it);
    it = entries_.end();
  }

  // A fragment that completes its packet is not stored: the packet is built from the stored
  // fragments and this one, and the entry goes. A lone fragment 0 of 1 needs no entry at all.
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

void ReassemblyTable::Advance(std::int64_t now, std::uint16_t packetNumber) {
  if (!numberSeen_) {
    numberSeen_ = true;
    newestNumber_ = packetNumber;
  } else if (static_cast<std::uint16_t>(newestNumber_ - packetNumber) > kNumberWindow) {
    // Ahead: the window [newest - kNumberWindow, newest] moves forward by `step`, and the numbers
    // it leaves behind are the `step` numbers from its old lower end.
    const auto step = static_cast<std::uint16_t>(packetNumber - newestNumber_);
    const auto leaving = static_cast<std::uint16_t>(newestNumber_ - kNumberWindow);
    newestNumber_ = packetNumber;
    if (!entries_.empty()) {
      DropNumbers(leaving, step);
    }
  }
  // Entries are listed in creation order; one stored out of order (with an earlier time) waits
  // behind younger ones here, and is judged on its own when a fragment of its packet arrives.
  while (oldest_ != nullptr && now - oldest_->created >= kAgeLimit) {
    RemoveEntry(entries_.find(oldest_->packetNumber));
  }
}

bool ReassemblyTable::Current(std::uint16_t packetNumber, std::int64_t created, std::int64_t now) const noexcept {
  if (now - created >= kAgeLimit) {
    return false;
  }
  return !numberSeen_ || static_cast<std::uint16_t>(newestNumber_ - packetNumber) <= kNumberWindow;
}

void ReassemblyTable::DropNumbers(std::uint16_t first, std::uint32_t length) {
  constexpr std::uint32_t kNumbers = 65536;
  const std::uint32_t end = first + length;
  if (end <= kNumbers) {
    DropNumberRange(first, end);
  } else {
    DropNumberRange(first, kNumbers);
    DropNumberRange(0, end - kNumbers);
  }
}

void ReassemblyTable::DropNumberRange(std::uint32_t first, std::uint32_t end) {
  for (auto it = entries_.lower_bound(static_cast<std::uint16_t>(first)); it != entries_.end() && it->first < end;) {
    const auto next = std::next(it);
    RemoveEntry(it);
    it = next;
  }
}

std::size_t ReassemblyTable::FragmentsStored(std::uint16_t packetNumber) const {
  const auto it = entries_.find(packetNumber);
  return it == entries_.end() ? 0 : static_cast<std::size_t>(it->second.storedCount);
}

ReassemblyTable::Entries::iterator ReassemblyTable::CreateEntry(std::uint16_t packetNumber, std::int64_t now) {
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
  packet.created = now;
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
