#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "ImpairedStream.h"
#include "TestBytes.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/Reassembly.h"

namespace Vellicor {
namespace {

using test::BytesOf;
using test::TextOf;

constexpr std::int64_t kStart = 1'000'000;  // time of the first fragment, 100 ns ticks
constexpr std::int64_t kAge = ReassemblyTable::kAgeLimit;
constexpr std::uint16_t kWindow = ReassemblyTable::kNumberWindow;

static_assert(kAge == 10'000'000 && kWindow == 32767);


class Reassembly : public ::testing::Test {
 protected:
  std::optional<Bytes> Add(std::uint16_t number, std::int32_t index, std::int32_t count, std::string_view bytes,
                           std::int64_t now = kStart) {
    return table.AddFragment(now, number, index, count, BytesOf(bytes));
  }
  ReassemblyTable table;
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

TEST_F(Reassembly, CountZeroNeverCompletesAndIsDroppedLater) {
  EXPECT_FALSE(Add(3, 0, 0, "x"));
  EXPECT_FALSE(Add(3, 1, 0, "y"));
  EXPECT_TRUE(table.Contains(3));
  EXPECT_FALSE(Add(4, 0, 0, "z", kStart + kAge));  // entry 3 created 1 s ago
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

// When an unfinished entry goes: by age, and by the packet numbers seen since.

TEST(ReassemblyStale, AnEntryLastsLessThanOneSecondFromItsFirstFragment) {
  ReassemblyTable table;
  ASSERT_FALSE(table.AddFragment(0, 8, 0, 3, BytesOf("a")));
  // A later fragment does not make it younger: the age counts from the first.
  ASSERT_FALSE(table.AddFragment(kAge / 2, 8, 1, 3, BytesOf("b")));
  EXPECT_EQ(TextOf(*table.AddFragment(kAge - 1, 8, 2, 3, BytesOf("c"))), "abc");

  ASSERT_FALSE(table.AddFragment(0, 9, 0, 2, BytesOf("stale ")));
  // Its partner 1 s later: the old half goes first, so nothing completes.
  EXPECT_FALSE(table.AddFragment(kAge, 9, 1, 2, BytesOf("half")));
  EXPECT_EQ(table.FragmentsStored(9), 1u);
}

TEST(ReassemblyStale, AnyFragmentDropsEntriesOfEveryNumberThatAged) {
  ReassemblyTable table;
  ASSERT_FALSE(table.AddFragment(0, 1, 0, 2, BytesOf("a")));
  ASSERT_FALSE(table.AddFragment(1, 2, 0, 2, BytesOf("b")));
  ASSERT_FALSE(table.AddFragment(kAge, 3, 0, 2, BytesOf("c")));
  EXPECT_FALSE(table.Contains(1));
  EXPECT_TRUE(table.Contains(2));  // 1 s less one tick
  ASSERT_FALSE(table.AddFragment(kAge + 1, 3, 0, 2, BytesOf("c")));
  EXPECT_FALSE(table.Contains(2));
  EXPECT_TRUE(table.Contains(3));
}

TEST(ReassemblyStale, AnEntryStoredOutOfOrderIsJudgedByItsOwnAge) {
  // A caller that held a first fragment stores it late, with its arrival time: behind a younger
  // entry, it still goes at its own 1 s.
  ReassemblyTable table;
  ASSERT_FALSE(table.AddFragment(5, 1, 1, 2, BytesOf("young")));
  ASSERT_FALSE(table.AddFragment(0, 2, 0, 2, BytesOf("old ")));
  EXPECT_FALSE(table.AddFragment(kAge, 2, 1, 2, BytesOf("half")));
  EXPECT_EQ(table.FragmentsStored(2), 1u);
  EXPECT_TRUE(table.Contains(1));
}

// Entries at some numbers, then fragments of other numbers (each a lone 0 of 1, so that it leaves
// no entry of its own): which entries are left.
TEST(ReassemblyStale, AnEntryGoesWhenTheNewestNumberIsMoreThanTheWindowAhead) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> entries;
    std::vector<std::uint16_t> seen;
    std::vector<std::uint16_t> left;
  };
  const Case cases[] = {
      {"exactly the window ahead: kept", {100}, {static_cast<std::uint16_t>(100 + kWindow)}, {100}},
      {"one more: dropped", {100}, {static_cast<std::uint16_t>(100 + kWindow + 1)}, {}},
      {"in small steps", {100, 200}, {20000, 32800, 32867, 32868, 32967, 32968}, {}},
      {"steps stop short of the second", {100, 200}, {20000, 32800, 32867, 32868}, {200}},
      {"a number behind moves nothing", {40000}, {39000, 30000, 8000}, {40000}},
      {"across the wrap", {65530, 65535, 0, 5}, {65535, 10000, 32764, 32767, 32768}, {5}},
      {"half the numbers at once", {10, 20}, {static_cast<std::uint16_t>(20 + 32768)}, {}},
      {"an entry ahead of an older newest", {60000, 1000}, {static_cast<std::uint16_t>(1000 + kWindow)}, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReassemblyTable table;
    for (const std::uint16_t number : c.entries) ASSERT_FALSE(table.AddFragment(0, number, 0, 2, BytesOf("x")));
    for (const std::uint16_t number : c.seen) ASSERT_TRUE(table.AddFragment(1, number, 0, 1, BytesOf("y")));
    std::vector<std::uint16_t> left;
    for (const std::uint16_t number : c.entries) {
      if (table.Contains(number)) left.push_back(number);
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST(ReassemblyStale, CurrentJudgesAFragmentKeptOutsideTheTableByTheSameRule) {
  ReassemblyTable table;
  table.Advance(0, 500);
  EXPECT_TRUE(table.Current(500, 0, kAge - 1));
  EXPECT_FALSE(table.Current(500, 0, kAge));
  table.Advance(1, static_cast<std::uint16_t>(500 + kWindow));
  EXPECT_TRUE(table.Current(500, 0, 1));
  table.Advance(2, static_cast<std::uint16_t>(500 + kWindow + 1));
  EXPECT_FALSE(table.Current(500, 0, 2));
}

// Sealed packets through a link that loses, repeats and reorders, across several wraps of the
// packet number: whatever completes opens and is the packet sent under that number, and every
// packet whose fragments all arrived completes.
TEST(ReassemblyAcrossTheWrap, EveryCompletedPacketOpensAsThePacketSent) {
  const Bytes key = test::TestKey();
  for (const test::Impairment& impairment : test::WrapPatterns()) {
    SCOPED_TRACE(impairment.name);
    ReassemblyTable table;
    Bytes completed;
    std::vector<std::uint32_t> completions(impairment.packets, 0);
    std::size_t failures = 0, lateCopies = 0;
    const auto arrived = test::RunImpairedStream(impairment, key, [&](const test::ImpairedArrival& a) {
      const auto f = *ParseDataFragment(a.datagram);
      if (!table.AddFragment(a.time, f.packetNumber, f.index, f.count, f.bytes, completed)) {
        // A copy of a fragment whose packet already completed starts an entry that never will.
        if (completions[a.packet] > 0) ++lateCopies;
        return;
      }
      const auto packet = test::OpenedPacket(completed, key);
      if (!packet || test::NumberOf(impairment, *packet) != f.packetNumber) {
        ++failures;
        return;
      }
      ++completions[*packet];
    });
    EXPECT_EQ(failures, 0u) << "completed packets that are not a packet sent";
    std::size_t missing = 0, unfinished = 0;
    for (std::uint32_t p = 0; p < impairment.packets; ++p) {
      if (arrived[p] && completions[p] == 0) ++missing;
      if (!arrived[p]) ++unfinished;
    }
    EXPECT_EQ(missing, 0u) << "packets whose fragments all arrived but that never completed";
    EXPECT_GT(unfinished + lateCopies, 0u) << "the pattern leaves no unfinished entry behind";
    EXPECT_LE(table.StoredBytes(), table.Limits().maxStoredBytes);
  }
}

TEST(ReassemblyFlow, ManySequentialPacketsReassembleExactly) {
  // The steady flow of the data path: two fragments per packet, in order and out of order, with
  // the table's entries recycled from one packet to the next.
  ReassemblyTable table;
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
  ReassemblyTable table;
  EXPECT_EQ(table.Limits().maxFragmentsPerPacket, 64);
  EXPECT_FALSE(table.AddFragment(0, 1, 64, 65, BytesOf("x")));
  EXPECT_FALSE(table.Contains(1));
  EXPECT_FALSE(table.AddFragment(0, 1, 255, 2, BytesOf("x")));
  EXPECT_FALSE(table.Contains(1));
  EXPECT_FALSE(table.AddFragment(0, 1, 63, 64, BytesOf("x")));
  EXPECT_TRUE(table.Contains(1));
}

TEST(ReassemblyBound, LargestLegitimateFrameStillCompletesInAnyOrder) {
  ReassemblyTable table;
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
  ReassemblyTable table;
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

TEST(ReassemblyBound, OverTheByteLimitTheOldestEntryGoes) {
  ReassemblyTable table(ReassemblyLimits{.maxStoredBytes = 8 * 1024, .maxFragmentsPerPacket = 64});
  const Bytes fragment(1300, 0xAB);
  std::int64_t now = 0;
  for (std::int32_t n = 1; n <= 4; ++n) {
    ASSERT_FALSE(table.AddFragment(++now, n, 0, 2, fragment));
  }
  ASSERT_EQ(table.EntryCount(), 4u);
  ASSERT_FALSE(table.AddFragment(++now, 1, 2, 3, fragment));  // a later fragment does not make entry 1 younger
  // Keep adding new packets: the oldest (1, then 2, then 3, then 4) leave first.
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
  EXPECT_EQ(evicted, (std::vector<std::int32_t>{1, 2, 3, 4}));
}

TEST(ReassemblyBound, FloodOfFreshPacketNumbersStaysWithinTheLimit) {
  ReassemblyTable table;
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
  ReassemblyTable table(ReassemblyLimits{.maxStoredBytes = 4096, .maxFragmentsPerPacket = 64});
  EXPECT_FALSE(table.AddFragment(0, 1, 0, 3, Bytes(3000)));
  EXPECT_TRUE(table.Contains(1));
  EXPECT_FALSE(table.AddFragment(1, 1, 1, 3, Bytes(3000)));
  EXPECT_FALSE(table.Contains(1));
  EXPECT_EQ(table.StoredBytes(), 0u);
}

}  // namespace
}  // namespace Vellicor
