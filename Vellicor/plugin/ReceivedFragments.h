#pragma once
// The data fragments of received packets, put back together.
//
// The reassembly table copies every fragment it keeps. The usual packet needs two fragments, so
// the first of those is not copied: its datagram, the platform's buffer, is held as it is, in one
// of kHeldSlots slots chosen by its packet number (number modulo the slot count). The sender puts
// a batch's datagrams in waves for segmentation offload (every packet's first fragment, then every
// second one: OrderForSegmentation), so up to a batch of first fragments wait at once. When the
// next fragment of a held packet is its second and last, and nobody but this holds that buffer
// any more, it is copied in behind the first and the packet is opened where it lies. Everything
// else goes through the table, and a held datagram is moved into the table (copied, with its
// arrival time) as soon as it cannot be completed that way: when another first fragment needs its
// slot or when a different fragment of its packet arrives.
// Every fragment's packet number passes the table (ReassemblyTable::Advance), so the table judges
// by all the numbers seen; a held datagram is dropped as soon as the table's rule says an entry of
// its number and age would be (ReassemblyTable::Current): when the newest number moves on, the
// slots of the numbers it leaves behind are looked at, and all slots once the oldest held datagram
// may have aged out. So every packet completes exactly as the table alone would complete it; the
// one difference is that the held datagrams (at most kHeldSlots buffers) are not counted against
// the table's memory limit.
//
// Not thread-safe: the caller guards it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/Reassembly.h"
#include "platform/vpn/VpnPacketBuffer.h"

namespace Vellicor {

class ReceivedFragments {
 public:
  // As many as one send batch's packets (the platform's outgoing batch, the server's device read).
  static constexpr std::size_t kHeldSlots = 64;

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
  bool Holding() const noexcept { return heldCount_ != 0; }
  std::size_t HeldCount() const noexcept { return heldCount_; }

 private:
  struct Held {
    std::shared_ptr<platform::vpn::VpnPacketBuffer> datagram;  // empty: the slot is free
    std::size_t offset = 0;  // where in it the fragment's bytes begin
    std::size_t length = 0;
    std::uint16_t number = 0;
    std::int64_t time = 0;
  };

  Held& SlotOf(std::uint16_t number) noexcept { return held_[number % kHeldSlots]; }
  void Hold(Held& slot, const DataFragment& fragment, const std::shared_ptr<platform::vpn::VpnPacketBuffer>& datagram,
            std::int64_t now);
  void Drop(Held& slot) noexcept;
  // Moves a held datagram, if any, into the table.
  void ReleaseHeld(Held& slot, Bytes& assembled);
  // Drops the held datagrams that the table's rule no longer admits, after Advance moved the
  // newest number on from `before` (when `anyBefore`: the table had seen a number; see the header
  // comment).
  void DropStale(bool anyBefore, std::uint16_t before, std::int64_t now) noexcept;

  ReassemblyTable table_;
  std::array<Held, kHeldSlots> held_;
  std::size_t heldCount_ = 0;
  std::int64_t oldestHeld_ = 0;  // no later than the arrival of every held datagram
};

}  // namespace Vellicor
