#pragma once
// Reassembly of sealed packets that arrived in several data fragments.
//
// Flow of AddFragment(now, packet number, index, count, bytes):
//   1. purge: at least 60 s (600,000,000 ticks) after the last purge, drop every entry whose last
//      update is 61 s (610,000,000 ticks) or more before now;
//   2. bound: a fragment whose index is at or above the per-packet limit is dropped;
//   3. store the bytes under the index (a repeated index replaces the earlier bytes), raise the
//      highest index, set the entry's last update to now;
//   4. complete when the number of stored fragments equals this datagram's count and indexes
//      0..highest are all present: the entry is removed and its fragments, in index order, are
//      the sealed packet; otherwise the entry stays (the code checks this before step 3, so a
//      completing fragment is never copied into the table, with the same outcome);
//   5. bound: while the memory the entries occupy exceeds the byte limit, drop the entry that was
//      updated longest ago.
// The limits lie far above legitimate traffic (a 65,535-byte frame needs 51 fragments; a few
// packets are in flight at once), so they only ever cut off a peer that floods the table.
//
// Time is passed in (system time in 100 ns ticks); the table never reads a clock. Not
// thread-safe: the caller guards it.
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
  static constexpr std::int64_t kPurgeInterval = 600'000'000;  // 60 s in 100 ns ticks
  static constexpr std::int64_t kIdleLimit = 610'000'000;      // 61 s in 100 ns ticks

  explicit ReassemblyTable(std::int64_t creationTime, ReassemblyLimits limits = {});
  ~ReassemblyTable();
  ReassemblyTable(const ReassemblyTable&) = delete;
  ReassemblyTable& operator=(const ReassemblyTable&) = delete;

  // The complete sealed packet, or nothing while the packet is incomplete.
  std::optional<Bytes> AddFragment(std::int64_t now, std::int32_t packetNumber, std::int32_t index,
                                   std::int32_t count, ByteView fragment);
  // The same, writing a completed packet into `completed` (its capacity is reused) and returning
  // true; `completed` is left alone while the packet is incomplete.
  bool AddFragment(std::int64_t now, std::int32_t packetNumber, std::int32_t index, std::int32_t count,
                   ByteView fragment, Bytes& completed);

  // Runs the periodic purge (step 1) as a fragment added at `now` would; true when it purged. For
  // a caller that keeps some fragments elsewhere: it must not hold back the purge of the others,
  // and it applies the same rule to its own.
  bool Advance(std::int64_t now);

  std::size_t EntryCount() const noexcept { return entries_.size(); }
  bool Contains(std::int32_t packetNumber) const { return entries_.count(packetNumber) != 0; }
  std::size_t FragmentsStored(std::int32_t packetNumber) const;  // 0 when there is no entry
  std::size_t StoredBytes() const noexcept { return storedBytes_; }
  std::int64_t LastPurgeTime() const noexcept { return lastPurge_; }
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
    std::int64_t lastUpdate = 0;
    std::size_t footprint = 0;  // memory charged against maxStoredBytes
    // Recency list, least recently updated first.
    PartialPacket* older = nullptr;
    PartialPacket* newer = nullptr;
    std::int32_t packetNumber = 0;
  };
  using Entries = std::map<std::int32_t, PartialPacket>;

  Entries::iterator CreateEntry(std::int32_t packetNumber, std::int64_t now);
  void Store(PartialPacket& packet, std::int32_t index, ByteView fragment);
  // Whether storing fragment `index` of a packet of `count` would complete it.
  static bool Completes(const PartialPacket& packet, std::int32_t index, std::int32_t count);
  // The completed packet: the stored fragments with `fragment` at `index`, in index order.
  static void Assemble(PartialPacket& packet, std::int32_t index, ByteView fragment, Bytes& completed);
  void RemoveEntry(Entries::iterator it);
  void Purge(std::int64_t now);
  void EnforceByteLimit();
  void LinkNewest(PartialPacket& packet);
  void Unlink(PartialPacket& packet);
  static std::size_t Footprint(const PartialPacket& packet);

  ReassemblyLimits limits_;
  Entries entries_;
  std::int64_t lastPurge_;
  std::size_t storedBytes_ = 0;
  PartialPacket* oldest_ = nullptr;
  PartialPacket* newest_ = nullptr;
  // One removed entry kept for reuse, so that the steady flow of two-fragment packets allocates
  // nothing: its map node and fragment buffers are recycled.
  Entries::node_type spare_;
};

}  // namespace Vellicor
