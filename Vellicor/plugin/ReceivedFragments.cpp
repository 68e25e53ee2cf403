#include "Vellicor/plugin/ReceivedFragments.h"

#include <cstring>

namespace Vellicor {

bool ReceivedFragments::Add(std::int64_t now, const DataFragment& fragment,
                            const std::shared_ptr<platform::vpn::VpnPacketBuffer>& datagram, Bytes& assembled,
                            Completed& completed) {
  // The table sees every fragment's number, whichever way the fragment goes, and drops what that
  // makes stale; the held datagram goes by the same rule as the table's entries.
  table_.Advance(now, fragment.packetNumber);
  if (held_ != nullptr && !table_.Current(heldNumber_, heldTime_, now)) {
    held_.reset();
  }
  if (held_ != nullptr && heldNumber_ == fragment.packetNumber) {
    auto& storage = held_->Buffer();
    const std::size_t end = heldOffset_ + heldLength_;
    // Written to only when nobody else holds it any more (the platform let go of it after its
    // call) and the tail fits behind the first fragment.
    if (fragment.index == 1 && fragment.count == 2 && held_.use_count() == 1 &&
        fragment.bytes.size() <= storage.Capacity() - end) {
      if (!fragment.bytes.empty()) std::memcpy(storage.data() + end, fragment.bytes.data(), fragment.bytes.size());
      storage.Length(static_cast<std::uint32_t>(end + fragment.bytes.size()));
      completed.sealed = ByteView(storage.data() + heldOffset_, heldLength_ + fragment.bytes.size());
      completed.holder = std::move(held_);
      return true;
    }
    ReleaseHeld(assembled);
  }
  if (fragment.index == 0 && fragment.count == 2) {
    ReleaseHeld(assembled);
    if (!table_.Contains(fragment.packetNumber)) {
      const std::uint8_t* const start = datagram->Buffer().data();
      held_ = datagram;
      heldOffset_ = static_cast<std::size_t>(fragment.bytes.data() - start);
      heldLength_ = fragment.bytes.size();
      heldNumber_ = fragment.packetNumber;
      heldTime_ = now;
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

void ReceivedFragments::ReleaseHeld(Bytes& assembled) {
  if (held_ == nullptr) return;
  // Its packet has no entry in the table (a datagram is held only then, and every later fragment
  // of its packet either completes it or comes here first), so this stores and never completes.
  const ByteView bytes(held_->Buffer().data() + heldOffset_, heldLength_);
  table_.AddFragment(heldTime_, heldNumber_, 0, 2, bytes, assembled);
  held_.reset();
}

}  // namespace Vellicor
