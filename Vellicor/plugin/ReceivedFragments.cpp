#include "Vellicor/plugin/ReceivedFragments.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Vellicor {

bool ReceivedFragments::Add(std::int64_t now, const DataFragment& fragment,
                            const std::shared_ptr<platform::vpn::VpnPacketBuffer>& datagram, Bytes& assembled,
                            Completed& completed) {
  // The table sees every fragment's number, whichever way the fragment goes, and drops what that
  // makes stale; the held datagrams go by the same rule as the table's entries.
  // The table's newest number before this one, as two plain values: an optional kept across the
  // call was spilled as two narrow stores and read back as one wider load, which stalled.
  const std::optional<std::uint16_t> newest = table_.NewestNumber();
  const bool anyBefore = newest.has_value();
  const std::uint16_t before = newest.value_or(0);
  table_.Advance(now, fragment.packetNumber);
  DropStale(anyBefore, before, now);
  Held& slot = SlotOf(fragment.packetNumber);
  if (slot.datagram != nullptr && slot.number == fragment.packetNumber) {
    auto& storage = slot.datagram->Buffer();
    const std::size_t end = slot.offset + slot.length;
    // Written to only when nobody else holds it any more (the platform let go of it after its
    // call) and the tail fits behind the first fragment.
    if (fragment.index == 1 && fragment.count == 2 && slot.datagram.use_count() == 1 &&
        fragment.bytes.size() <= storage.Capacity() - end) {
      if (!fragment.bytes.empty()) std::memcpy(storage.data() + end, fragment.bytes.data(), fragment.bytes.size());
      storage.Length(static_cast<std::uint32_t>(end + fragment.bytes.size()));
      completed.sealed = ByteView(storage.data() + slot.offset, slot.length + fragment.bytes.size());
      completed.holder = std::move(slot.datagram);
      Drop(slot);
      return true;
    }
    ReleaseHeld(slot, assembled);
  }
  if (fragment.index == 0 && fragment.count == 2) {
    ReleaseHeld(slot, assembled);  // another packet's first fragment in this slot
    if (!table_.Contains(fragment.packetNumber)) {
      Hold(slot, fragment, datagram, now);
      return false;
    }
  }
  if (!table_.AddFragment(now, fragment.packetNumber, fragment.index, fragment.count, fragment.bytes, assembled)) {
    return false;
  }
  completed.holder.reset();
  completed.sealed = assembled;
  return true;
}

void ReceivedFragments::Hold(Held& slot, const DataFragment& fragment,
                             const std::shared_ptr<platform::vpn::VpnPacketBuffer>& datagram, std::int64_t now) {
  slot.datagram = datagram;
  slot.offset = static_cast<std::size_t>(fragment.bytes.data() - datagram->Buffer().data());
  slot.length = fragment.bytes.size();
  slot.number = fragment.packetNumber;
  slot.time = now;
  oldestHeld_ = heldCount_ == 0 ? now : std::min(oldestHeld_, now);
  ++heldCount_;
}

void ReceivedFragments::Drop(Held& slot) noexcept {
  slot.datagram.reset();
  --heldCount_;
}

void ReceivedFragments::ReleaseHeld(Held& slot, Bytes& assembled) {
  if (slot.datagram == nullptr) return;
  // Its packet has no entry in the table (a datagram is held only then, and every later fragment
  // of its packet either completes it or comes here first), so this stores and never completes.
  const ByteView bytes(slot.datagram->Buffer().data() + slot.offset, slot.length);
  table_.AddFragment(slot.time, slot.number, 0, 2, bytes, assembled);
  Drop(slot);
}

void ReceivedFragments::DropStale(bool anyBefore, std::uint16_t before, std::int64_t now) noexcept {
  if (heldCount_ == 0) return;
  bool everySlot = now - oldestHeld_ >= ReassemblyTable::kAgeLimit;  // one may have aged out
  const std::optional<std::uint16_t> after = table_.NewestNumber();
  if (!everySlot && anyBefore && after && *after != before) {
    // The numbers that leave the window: `step` of them from its old lower end.
    const auto step = static_cast<std::uint16_t>(*after - before);
    const auto leaving = static_cast<std::uint16_t>(before - ReassemblyTable::kNumberWindow);
    if (step >= kHeldSlots) {
      everySlot = true;
    } else {
      for (std::uint16_t i = 0; i < step; ++i) {
        const auto number = static_cast<std::uint16_t>(leaving + i);
        Held& slot = SlotOf(number);
        if (slot.datagram != nullptr && slot.number == number) Drop(slot);
      }
    }
  }
  if (!everySlot) return;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (Held& slot : held_) {
    if (slot.datagram == nullptr) continue;
    if (!table_.Current(slot.number, slot.time, now)) {
      Drop(slot);
    } else {
      oldest = std::min(oldest, slot.time);
    }
  }
  oldestHeld_ = oldest;
}

}  // namespace Vellicor
