#pragma once
// Reassembly of sealed packets that arrived in several data fragments.
//
// Packet numbers are 16 bits and wrap: at tens of thousands of packets a second the same number
// comes round again within a couple of seconds. An unfinished entry (a fragment lost or repeated)
// must therefore be gone before its number can come round, or the fragments of a later packet
// with that number would complete it into something that does not open. An entry is current
// while both hold:
//   - its number is at most kNumberWindow (half the number space, less one) behind the newest
//     number seen: numbers more than that behind count as ahead, so the newest number moves
//     forward in steps of at most half the space and must pass an entry's window before it can
//     reach the entry's number again;
//   - it was created less than kAgeLimit (1 s) ago, for when too few numbers are seen to tell.
//
// Flow of AddFragment(now, packet number, index, count, bytes):
//   1. Advance: a number ahead of the newest becomes the newest, and the entries whose numbers
//      that leaves more than the window behind are dropped (a lookup in the ordered map, then only
//      those entries); entries created kAgeLimit or more before now are dropped from the oldest
//      on. No step looks at more than the entries it drops.
//   2. bound: a fragment whose index is at or above the per-packet limit is dropped;
//   3. the packet's entry, if it is no longer current (see above; it can outlive its age when it
//      was created out of order), is dropped first;
//   4. store the bytes under the index (a repeated index replaces the earlier bytes) and raise the
//      highest index;
//   5. complete when the number of stored fragments equals this datagram's count and indexes
//      0..highest are all present: the entry is removed and its fragments, in index order, are
//      the sealed packet; otherwise the entry stays (the code checks this before step 4, so a
//      completing fragment is never copied into the table, with the same outcome);
//   6. bound: while the memory the entries occupy exceeds the byte limit, drop the entry that was
//      created longest ago.
// The limits lie far above legitimate traffic (a 65,535-byte frame needs 51 fragments; a few
// packets are in flight at once), so they only ever cut off a peer that floods the table.
//
// Time is passed in (system time in 100 ns ticks); the table never reads a clock. A clock set back
// only keeps entries longer by age; the number window still applies. Not thread-safe: the caller
// guards it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Vellicor/protocol/Bytes.h"

namespace Vellicor {

struct ReassemblyLimits {
  // Memory that incomplete packets may occupy, bookkeeping included.
  std::size_t maxStoredBytes = 4u * 1024u * 1024u;
  // Fragment indexes 0 .. maxFragmentsPerPacket - 1 are kept; higher ones are dropped.
  std::int32_t maxFragmentsPerPacket = 64;
};

class ReassemblyTable {
 public:
  static constexpr std::int64_t kAgeLimit = 10'000'000;  // 1 s in 100 ns ticks
  static constexpr std::uint16_t kNumberWindow = 32767;  // how far behind the newest number an entry stays

  explicit ReassemblyTable(ReassemblyLimits limits = {});
  ~ReassemblyTable();
  ReassemblyTable(const ReassemblyTable&) = delete;
  ReassemblyTable& operator=(const ReassemblyTable&) = delete;

  // The complete sealed packet, or nothing while the packet is incomplete.
  std::optional<Bytes> AddFragment(std::int64_t now, std::uint16_t packetNumber, std::int32_t index,
                                   std::int32_t count, ByteView fragment);
  // The same, writing a completed packet into `completed` (its capacity is reused) and returning
  // true; `completed` is left alone while the packet is incomplete.
  bool AddFragment(std::int64_t now, std::uint16_t packetNumber, std::int32_t index, std::int32_t count,
                   ByteView fragment, Bytes& completed);

  // Step 1 alone: notes a fragment of `packetNumber` arriving at `now` and drops what that makes
  // stale. For a caller that keeps some fragments elsewhere: every fragment it handles passes
  // here, and it judges its own by Current.
  void Advance(std::int64_t now, std::uint16_t packetNumber);
  // Whether a first fragment of `packetNumber` that arrived at `created` may still be completed
  // at `now` (by the newest number passed to Advance so far).
  bool Current(std::uint16_t packetNumber, std::int64_t created, std::int64_t now) const noexcept;
  // The newest number passed to Advance (or AddFragment) so far; nothing before the first.
  std::optional<std::uint16_t> NewestNumber() const noexcept {
    return numberSeen_ ? std::optional<std::uint16_t>(newestNumber_) : std::nullopt;
  }

  std::size_t EntryCount() const noexcept { return entries_.size(); }
  bool Contains(std::uint16_t packetNumber) const { return entries_.count(packetNumber) != 0; }
  std::size_t FragmentsStored(std::uint16_t packetNumber) const;  // 0 when there is no entry
  std::size_t StoredBytes() const noexcept { return storedBytes_; }
  const ReassemblyLimits& Limits() const noexcept { return limits_; }

 private:
  struct Slot {
    bool present = false;
    Bytes bytes;
  };
  struct PartialPacket {
    std::vector<Slot> slots;  // by fragment index
    std::int32_t storedCount = 0;
    std::int32_t highestIndex = 0;
    std::int64_t created = 0;
    std::size_t footprint = 0;  // memory charged against maxStoredBytes
    // Creation list, oldest first.
    PartialPacket* older = nullptr;
    PartialPacket* newer = nullptr;
    std::uint16_t packetNumber = 0;
  };
  using Entries = std::map<std::uint16_t, PartialPacket>;

  Entries::iterator CreateEntry(std::uint16_t packetNumber, std::int64_t now);
  void Store(PartialPacket& packet, std::int32_t index, ByteView fragment);
  // Whether storing fragment `index` of a packet of `count` would complete it.
  static bool Completes(const PartialPacket& packet, std::int32_t index, std::int32_t count);
  // The completed packet: the stored fragments with `fragment` at `index`, in index order.
  static void Assemble(PartialPacket& packet, std::int32_t index, ByteView fragment, Bytes& completed);
  void RemoveEntry(Entries::iterator it);
  // Drops the entries numbered first, first + 1, ... (`length` numbers, wrapping round).
  void DropNumbers(std::uint16_t first, std::uint32_t length);
  void DropNumberRange(std::uint32_t first, std::uint32_t end);  // [first, end) within 0..65536
  void EnforceByteLimit();
  void LinkNewest(PartialPacket& packet);
  void Unlink(PartialPacket& packet);
  static std::size_t Footprint(const PartialPacket& packet);

  ReassemblyLimits limits_;
  Entries entries_;
  bool numberSeen_ = false;
  std::uint16_t newestNumber_ = 0;
  std::size_t storedBytes_ = 0;
  PartialPacket* oldest_ = nullptr;
  PartialPacket* newest_ = nullptr;
  // One removed entry kept for reuse, so that the steady flow of two-fragment packets allocates
  // nothing: its map node and fragment buffers are recycled.
  Entries::node_type spare_;
};

}  // namespace Vellicor
