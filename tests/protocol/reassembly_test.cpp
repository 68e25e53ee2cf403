#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "TestBytes.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/Reassembly.h"

namespace Vellicor {
namespace {

using test::BytesOf;
using test::TextOf;

constexpr std::int64_t kStart = 1'000'000;  // table creation time, 100 ns ticks
constexpr std::int64_t kPurge = ReassemblyTable::kPurgeInterval;
constexpr std::int64_t kIdle = ReassemblyTable::kIdleLimit;

static_assert(kPurge == 600'000'000 && kIdle == 610'000'000);

class Reassembly : public ::testing::Test {
 protected:
  std::optional<Bytes> Add(std::int32_t number, std::int32_t index, std::int32_t count, std::string_view bytes,
                           std::int64_t now = kStart) {
    return table.AddFragment(now, number, index, count, BytesOf(bytes));
  }
  ReassemblyTable table{kStart};
};

TEST_F(Reassembly, FragmentsInReverseOrderCompleteOnTheLastArrival) {
  EXPECT_FALSE(Add(5, 1, 2, "world"));
  EXPECT_TRUE(table.Contains(5));
  const auto packet = Add(5, 0, 2, "hello ");
  ASSERT_TRUE(packet);
  EXPECT_EQ(TextOf(*packet), "hello world");
  EXPECT_FALSE(table.Contains(5));
  EXPECT_EQ(table.EntryCount(), 0u);
  EXPECT_EQ(table.StoredBytes(), 0u);
}

TEST_F(Reassembly, RepeatedFragmentReplacesTheEarlierCopyAndCountsOnce) {
  EXPECT_FALSE(Add(5, 0, 2, "old"));
  EXPECT_FALSE(Add(5, 0, 2, "new"));
  EXPECT_EQ(table.FragmentsStored(5), 1u);
  EXPECT_EQ(TextOf(*Add(5, 1, 2, "!")), "new!");
}

TEST_F(Reassembly, CountReachedWithAGapStaysIncomplete) {
  EXPECT_FALSE(Add(9, 0, 2, "a"));
  EXPECT_FALSE(Add(9, 2, 2, "c"));  // two stored, count 2, but index 1 missing
  EXPECT_TRUE(table.Contains(9));
  EXPECT_EQ(table.FragmentsStored(9), 2u);
  // The count is this datagram's: a later one that says three completes indexes 0..2.
  EXPECT_EQ(TextOf(*Add(9, 1, 3, "b")), "abc");
}

TEST_F(Reassembly, CountZeroNeverCompletesAndIsPurgedLater) {
  EXPECT_FALSE(Add(3, 0, 0, "x"));
  EXPECT_FALSE(Add(3, 1, 0, "y"));
  EXPECT_TRUE(table.Contains(3));
  EXPECT_FALSE(Add(4, 0, 0, "z", kStart + kIdle));  // purge: entry 3 idle for 61 s
  EXPECT_FALSE(table.Contains(3));
  EXPECT_TRUE(table.Contains(4));
}

TEST_F(Reassembly, CountOneCompletesAtOnce) { EXPECT_EQ(TextOf(*Add(1, 0, 1, "solo")), "solo"); }

TEST_F(Reassembly, EmptyFragmentsAreStoredToo) {
  EXPECT_FALSE(Add(2, 1, 2, ""));
  const auto packet = Add(2, 0, 2, "");
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->empty());
}

TEST_F(Reassembly, DuplicateOfACompletedFragmentStartsANewEntry) {
  ASSERT_FALSE(Add(6, 1, 2, "b"));
  ASSERT_TRUE(Add(6, 0, 2, "a"));
  EXPECT_FALSE(Add(6, 1, 2, "b"));  // late duplicate: the packet number is new to the table again
  EXPECT_EQ(table.FragmentsStored(6), 1u);
}

TEST(ReassemblyPurge, RunsOnlyAfterSixtySecondsAndDropsEntriesIdleSixtyOneSeconds) {
  ReassemblyTable table(0);
  ASSERT_FALSE(table.AddFragment(0, 1, 0, 2, BytesOf("a")));  // idle 610,000,000 at the purge below
  ASSERT_FALSE(table.AddFragment(1, 2, 0, 2, BytesOf("b")));  // idle 609,999,999: kept

  // 599,999,999 ticks after creation: no purge yet.
  ASSERT_FALSE(table.AddFragment(kPurge - 1, 3, 0, 2, BytesOf("c")));
  EXPECT_EQ(table.LastPurgeTime(), 0);

  ASSERT_FALSE(table.AddFragment(kIdle, 4, 0, 2, BytesOf("d")));
  EXPECT_EQ(table.LastPurgeTime(), kIdle);
  EXPECT_FALSE(table.Contains(1));
  EXPECT_TRUE(table.Contains(2));
  EXPECT_TRUE(table.Contains(3));
  EXPECT_TRUE(table.Contains(4));

  // The next purge waits 60 s from the last one, however old the entries are meanwhile.
  ASSERT_FALSE(table.AddFragment(kIdle + kPurge - 1, 5, 0, 2, BytesOf("e")));
  EXPECT_TRUE(table.Contains(2));
  ASSERT_FALSE(table.AddFragment(kIdle + kPurge, 5, 1, 3, BytesOf("f")));
  EXPECT_EQ(table.LastPurgeTime(), kIdle + kPurge);
  EXPECT_FALSE(table.Contains(2));
  EXPECT_FALSE(table.Contains(3));
  EXPECT_TRUE(table.Contains(4));  // updated at kIdle: idle 600,000,000 only
  EXPECT_TRUE(table.Contains(5));
}

TEST(ReassemblyPurge, PurgeComesBeforeTheArrivingFragmentIsStored) {
  ReassemblyTable table(0);
  ASSERT_FALSE(table.AddFragment(0, 8, 0, 2, BytesOf("stale ")));
  // Its partner arrives 61 s later: the purge removes the old half first, so nothing completes.
  EXPECT_FALSE(table.AddFragment(kIdle, 8, 1, 2, BytesOf("half")));
  EXPECT_EQ(table.FragmentsStored(8), 1u);
}

TEST(ReassemblyPurge, UpdateKeepsAnEntryAlive) {
  ReassemblyTable table(0);
  ASSERT_FALSE(table.AddFragment(0, 8, 0, 3, BytesOf("a")));
  // Purge at 60 s: entry 8 idle 60 s, kept; the fragment then updates it.
  ASSERT_FALSE(table.AddFragment(kPurge, 8, 1, 3, BytesOf("b")));
  // Purge at 120 s: idle 60 s since that update (120 s since creation), kept again.
  ASSERT_FALSE(table.AddFragment(2 * kPurge, 9, 0, 2, BytesOf("x")));
  EXPECT_EQ(TextOf(*table.AddFragment(2 * kPurge, 8, 2, 3, BytesOf("c"))), "abc");
}

TEST(ReassemblyFlow, ManySequentialPacketsReassembleExactly) {
  // The steady flow of the data path: two fragments per packet, in order and out of order, with
  // the table's entries recycled from one packet to the next.
  ReassemblyTable table(0);
  std::mt19937 random(42);
  Bytes completed;
  for (std::uint32_t n = 0; n < 3000; ++n) {
    const Bytes sealed = test::RandomBytes(1301 + random() % 1299);
    const auto datagrams = FragmentSealedPacket(sealed, static_cast<std::uint16_t>(n));
    ASSERT_EQ(datagrams.size(), 2u);
    const bool reverse = (n % 3) == 0;
    const auto first = *ParseDataFragment(datagrams[reverse ? 1 : 0]);
    const auto second = *ParseDataFragment(datagrams[reverse ? 0 : 1]);
    ASSERT_FALSE(table.AddFragment(n, first.packetNumber, first.index, first.count, first.bytes, completed));
    ASSERT_TRUE(table.AddFragment(n, second.packetNumber, second.index, second.count, second.bytes, completed));
    ASSERT_EQ(completed, sealed) << "packet " << n;
  }
  EXPECT_EQ(table.EntryCount(), 0u);
  EXPECT_EQ(table.StoredBytes(), 0u);
}

// The bound: what a flooding peer can make the table hold.

TEST(ReassemblyBound, FragmentIndexAtOrAboveTheLimitIsDropped) {
  ReassemblyTable table(0);
  EXPECT_EQ(table.Limits().maxFragmentsPerPacket, 64);
  EXPECT_FALSE(table.AddFragment(0, 1, 64, 65, BytesOf("x")));
  EXPECT_FALSE(table.Contains(1));
  EXPECT_FALSE(table.AddFragment(0, 1, 255, 2, BytesOf("x")));
  EXPECT_FALSE(table.Contains(1));
  EXPECT_FALSE(table.AddFragment(0, 1, 63, 64, BytesOf("x")));
  EXPECT_TRUE(table.Contains(1));
}

TEST(ReassemblyBound, LargestLegitimateFrameStillCompletesInAnyOrder) {
  ReassemblyTable table(0);
  const Bytes sealed = test::RandomBytes(65535 + 40);
  auto datagrams = FragmentSealedPacket(sealed, 77);
  ASSERT_EQ(datagrams.size(), 51u);
  std::shuffle(datagrams.begin(), datagrams.end(), std::mt19937(7));
  std::optional<Bytes> result;
  for (const Bytes& d : datagrams) {
    ASSERT_FALSE(result);
    const auto f = *ParseDataFragment(d);
    result = table.AddFragment(0, f.packetNumber, f.index, f.count, f.bytes);
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, sealed);
}

TEST(ReassemblyBound, ManyPacketsInFlightAreNeverEvicted) {
  // Two thousand two-fragment packets (1400-byte IP packets) all half-arrived at once.
  ReassemblyTable table(0);
  std::vector<Bytes> sealed;
  std::vector<std::vector<Bytes>> datagrams;
  for (std::uint16_t n = 0; n < 2000; ++n) {
    sealed.push_back(test::RandomBytes(1440));
    datagrams.push_back(FragmentSealedPacket(sealed.back(), n));
    const auto f = *ParseDataFragment(datagrams.back()[0]);
    ASSERT_FALSE(table.AddFragment(n, f.packetNumber, f.index, f.count, f.bytes));
  }
  EXPECT_EQ(table.EntryCount(), 2000u);
  EXPECT_LE(table.StoredBytes(), table.Limits().maxStoredBytes);
  for (std::uint16_t n = 0; n < 2000; ++n) {
    const auto f = *ParseDataFragment(datagrams[n][1]);
    const auto result = table.AddFragment(2000 + n, f.packetNumber, f.index, f.count, f.bytes);
    ASSERT_TRUE(result) << "packet " << n;
    EXPECT_EQ(*result, sealed[n]);
  }
}

TEST(ReassemblyBound, OverTheByteLimitTheLeastRecentlyUpdatedEntryGoes) {
  ReassemblyTable table(0, ReassemblyLimits{.maxStoredBytes = 8 * 1024, .maxFragmentsPerPacket = 64});
  const Bytes fragment(1300, 0xAB);
  std::int64_t now = 0;
  for (std::int32_t n = 1; n <= 4; ++n) {
    ASSERT_FALSE(table.AddFragment(++now, n, 0, 2, fragment));
  }
  ASSERT_EQ(table.EntryCount(), 4u);
  ASSERT_FALSE(table.AddFragment(++now, 1, 2, 3, fragment));  // entry 1 is now the most recently updated
  // Keep adding new packets: the oldest by last update (2, then 3, then 4, then 1) leave first.
  std::vector<std::int32_t> evicted;
  for (std::int32_t n = 10; n < 16 && evicted.size() < 4; ++n) {
    ASSERT_FALSE(table.AddFragment(++now, n, 0, 2, fragment));
    EXPECT_LE(table.StoredBytes(), 8u * 1024u);
    for (std::int32_t old : {1, 2, 3, 4}) {
      if (!table.Contains(old) && std::find(evicted.begin(), evicted.end(), old) == evicted.end()) {
        evicted.push_back(old);
      }
    }
  }
  EXPECT_EQ(evicted, (std::vector<std::int32_t>{2, 3, 4, 1}));
}

TEST(ReassemblyBound, FloodOfFreshPacketNumbersStaysWithinTheLimit) {
  ReassemblyTable table(0);
  const Bytes big(1300, 1);
  for (std::int32_t n = 0; n < 65536; ++n) {
    table.AddFragment(n, n, 0, 2, big);
  }
  EXPECT_LE(table.StoredBytes(), table.Limits().maxStoredBytes);
  EXPECT_LT(table.EntryCount(), 65536u);
  EXPECT_TRUE(table.Contains(65535));  // the newest survive
  EXPECT_FALSE(table.Contains(0));     // the oldest went

  // Empty fragments at the highest allowed index cost bookkeeping memory, which counts too.
  for (std::int32_t n = 0; n < 65536; ++n) {
    table.AddFragment(70000 + n, n, 63, 0, {});
  }
  EXPECT_LE(table.StoredBytes(), table.Limits().maxStoredBytes);

  // After the flood a legitimate packet still goes through.
  const Bytes sealed = test::RandomBytes(1440);
  const auto datagrams = FragmentSealedPacket(sealed, 4242);
  const auto f0 = *ParseDataFragment(datagrams[0]);
  const auto f1 = *ParseDataFragment(datagrams[1]);
  table.AddFragment(200000, f0.packetNumber, f0.index, f0.count, f0.bytes);
  const auto result = table.AddFragment(200001, f1.packetNumber, f1.index, f1.count, f1.bytes);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, sealed);
}

TEST(ReassemblyBound, OneEntryLargerThanTheLimitIsDropped) {
  ReassemblyTable table(0, ReassemblyLimits{.maxStoredBytes = 4096, .maxFragmentsPerPacket = 64});
  EXPECT_FALSE(table.AddFragment(0, 1, 0, 3, Bytes(3000)));
  EXPECT_TRUE(table.Contains(1));
  EXPECT_FALSE(table.AddFragment(1, 1, 1, 3, Bytes(3000)));
  EXPECT_FALSE(table.Contains(1));
  EXPECT_EQ(table.StoredBytes(), 0u);
}

}  // namespace
}  // namespace Vellicor
