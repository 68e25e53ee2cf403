#pragma once
// The data fragments of received packets, put back together.
//
// The reassembly table copies every fragment it keeps. The usual packet needs two fragments that
// arrive one after the other, so the first of those is not copied: its datagram, the platform's
// buffer, is held as it is. When the next fragment of that packet is its second and last, and
// nobody but this holds that buffer any more, it is copied in behind the first and the packet is
// opened where it lies. Everything else goes through the table, and the held datagram is moved
// into the table (copied, with its arrival time) as soon as it cannot be completed that way: when
// another first fragment is to be held or when a different fragment of its packet arrives.
// Every fragment's packet number passes the table (ReassemblyTable::Advance), so the table judges
// by all the numbers seen; the held datagram is dropped as soon as the table's rule says an entry
// of its number and age would be (ReassemblyTable::Current). So every packet completes exactly as
// the table alone would complete it; the one difference is that the held datagram (a single
// buffer) is not counted against the table's memory limit.
//
// Not thread-safe: the caller guards it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/Reassembly.h"
#include "platform/vpn/VpnPacketBuffer.h"

namespace Vellicor {

class ReceivedFragments {
 public:
  ReceivedFragments() = default;

  // Where a completed sealed packet lies: in `holder`, a held datagram that the caller owns from
  // now on (and may write to), or, when `holder` is empty, in the `assembled` buffer passed to Add.
  struct Completed {
    std::shared_ptr<platform::vpn::VpnPacketBuffer> holder;
    ByteView sealed;
  };

  // Adds `fragment`, which views into `datagram`, received at `now` (100 ns ticks). True with
  // `completed` set when this completes a packet.
  bool Add(std::int64_t now, const DataFragment& fragment,
           const std::shared_ptr<platform::vpn::VpnPacketBuffer>& datagram, Bytes& assembled, Completed& completed);

  const ReassemblyTable& table() const noexcept { return table_; }
  bool Holding() const noexcept { return held_ != nullptr; }

 private:
  // Moves the held datagram, if any, into the table.
  void ReleaseHeld(Bytes& assembled);

  ReassemblyTable table_;
  std::shared_ptr<platform::vpn::VpnPacketBuffer> held_;  // a datagram with the first fragment of two
  std::size_t heldOffset_ = 0;  // where in it the fragment's bytes begin
  std::size_t heldLength_ = 0;
  std::uint16_t heldNumber_ = 0;
  std::int64_t heldTime_ = 0;
};

}  // namespace Vellicor
