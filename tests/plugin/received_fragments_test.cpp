// ReceivedFragments holds the first datagram of a two-fragment packet instead of copying it into
// the reassembly table. Whatever the order, loss or repetition of fragments, what it completes
// must be exactly what the table alone would complete.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Vellicor/plugin/ReceivedFragments.h"
#include "Vellicor/protocol/Reassembly.h"
#include "platform/vpn/VpnPacketBuffer.h"
#include "tests/protocol/ImpairedStream.h"

namespace Vellicor {
namespace {

using platform::vpn::VpnPacketBuffer;

constexpr std::int64_t kStart = 1'000'000;
constexpr std::int64_t kSecond = 10'000'000;

struct Arrival {
  std::uint16_t number;
  std::uint8_t index;
  std::uint8_t count;
  std::string bytes;
  std::int64_t time = kStart;
  std::uint32_t capacity = 2048;  // of the platform's buffer that carries the datagram
};

// A datagram as the platform hands it: header and fragment bytes in a buffer of its own.
std::shared_ptr<VpnPacketBuffer> Datagram(const Arrival& a) {
  auto buffer = std::make_shared<VpnPacketBuffer>(a.capacity);
  auto& storage = buffer->Buffer();
  storage.data()[0] = 3;
  storage.data()[1] = static_cast<std::uint8_t>(a.number >> 8);
  storage.data()[2] = static_cast<std::uint8_t>(a.number);
  storage.data()[3] = a.index;
  storage.data()[4] = a.count;
  std::memcpy(storage.data() + kDataHeaderSize, a.bytes.data(), a.bytes.size());
  storage.Length(static_cast<std::uint32_t>(kDataHeaderSize + a.bytes.size()));
  return buffer;
}

std::string Text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Feeds the arrivals to ReceivedFragments and to a plain table; both must complete the same
// packets, with the same bytes, at the same arrivals.
void ExpectSameAsTable(const std::vector<Arrival>& arrivals) {
  ReceivedFragments fragments;
  ReassemblyTable table;
  Bytes assembled;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    const auto datagram = Datagram(a);
    const auto fragment = ParseDataFragment(ByteView(datagram->Buffer().data(), datagram->Buffer().Length()));
    ASSERT_TRUE(fragment);
    ReceivedFragments::Completed completed;
    std::optional<std::string> got;
    if (fragments.Add(a.time, *fragment, datagram, assembled, completed)) got = Text(completed.sealed);
    std::optional<std::string> want;
    if (auto packet = table.AddFragment(a.time, a.number, a.index, a.count, fragment->bytes)) want = Text(*packet);
    EXPECT_EQ(got, want) << "arrival " << i << " (packet " << a.number << ", fragment " << int(a.index) << " of "
                         << int(a.count) << ")";
  }
}

struct Sequence {
  const char* name;
  std::vector<Arrival> arrivals;
};

TEST(ReceivedFragments, CompletesWhatTheTableCompletes) {
  const std::int64_t late = kStart + kSecond;  // an entry's age limit after the first fragment
  const Sequence sequences[] = {
      {"in order", {{1, 0, 2, "first-"}, {1, 1, 2, "second"}}},
      {"reverse order", {{1, 1, 2, "second"}, {1, 0, 2, "first-"}}},
      {"first repeated, the later copy counts", {{1, 0, 2, "old-"}, {1, 0, 2, "new-"}, {1, 1, 2, "tail"}}},
      {"second repeated after completion", {{1, 0, 2, "a-"}, {1, 1, 2, "b"}, {1, 1, 2, "b"}}},
      {"two packets interleaved", {{1, 0, 2, "a0-"}, {2, 0, 2, "b0-"}, {1, 1, 2, "a1"}, {2, 1, 2, "b1"}}},
      {"other packet's fragment between", {{1, 0, 2, "a0-"}, {2, 1, 2, "b1"}, {1, 1, 2, "a1"}, {2, 0, 2, "b0-"}}},
      {"second lost, next packet completes", {{1, 0, 2, "a0-"}, {2, 0, 2, "b0-"}, {2, 1, 2, "b1"}}},
      {"second says three", {{1, 0, 2, "a-"}, {1, 1, 3, "b-"}, {1, 2, 3, "c"}}},
      {"three fragments", {{1, 0, 3, "a-"}, {1, 1, 3, "b-"}, {1, 2, 3, "c"}}},
      {"index beyond the count", {{1, 0, 2, "a-"}, {1, 2, 2, "c"}, {1, 1, 3, "b-"}}},
      {"same number, wrapped around", {{7, 0, 2, "x-"}, {7, 1, 2, "y"}, {7, 0, 2, "z-"}, {7, 1, 2, "w"}}},
      {"empty fragments", {{1, 0, 2, ""}, {1, 1, 2, ""}}},
      {"no room behind the first",
       {{1, 0, 2, std::string(30, 'a'), kStart, 40}, {1, 1, 2, std::string(20, 'b'), kStart, 40}}},
      {"second 1 s late, dropped", {{1, 0, 2, "a-"}, {2, 1, 2, "other"}, {1, 1, 2, "b", late}}},
      {"second 1 s late, first and second alone", {{1, 0, 2, "a-"}, {1, 1, 2, "b", late}}},
      {"second just in time", {{1, 0, 2, "a-"}, {1, 1, 2, "b", late - 1}}},
      {"held first moved to the table behind a younger entry, then too old",
       {{1, 0, 2, "a-"}, {3, 1, 2, "x", kStart + 1}, {2, 0, 2, "b-", kStart + 2}, {1, 1, 2, "a", late}}},
      {"held first, then the number window passes it",
       {{1, 0, 2, "a-"}, {32769, 1, 2, "x"}, {1, 1, 2, "a"}}},
      {"held first, numbers ahead within the window",
       {{1, 0, 2, "a-"}, {32768, 1, 2, "x"}, {32767, 1, 2, "y"}}},
      {"held first, then its number comes round",
       {{1, 0, 2, "old-"}, {20000, 1, 2, "x"}, {40000, 1, 2, "y"}, {60000, 1, 2, "z"}, {1, 1, 2, "new"}}},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    ExpectSameAsTable(sequence.arrivals);
  }
}

TEST(ReceivedFragments, InOrderPacketIsOpenedInTheFirstDatagramWithoutTheTable) {
  ReceivedFragments fragments;
  Bytes assembled;
  auto first = Datagram({9, 0, 2, "sealed "});
  const auto second = Datagram({9, 1, 2, "packet"});
  VpnPacketBuffer* const firstAddress = first.get();
  ReceivedFragments::Completed completed;
  ASSERT_FALSE(fragments.Add(kStart, *ParseDataFragment(first->Buffer().bytes()), first, assembled, completed));
  first.reset();  // the platform lets go of the datagram after its call
  EXPECT_TRUE(fragments.Holding());
  EXPECT_EQ(fragments.table().EntryCount(), 0u);
  ASSERT_TRUE(fragments.Add(kStart, *ParseDataFragment(second->Buffer().bytes()), second, assembled, completed));
  EXPECT_EQ(completed.holder.get(), firstAddress);
  EXPECT_EQ(Text(completed.sealed), "sealed packet");
  EXPECT_FALSE(fragments.Holding());
  EXPECT_TRUE(assembled.empty()) << "the scratch buffer is not used";
}

// A first datagram that somebody else still holds is never written to: the packet comes out of
// the table, and that datagram is left as it was.
TEST(ReceivedFragments, AFirstDatagramStillHeldElsewhereIsNotWrittenTo) {
  ReceivedFragments fragments;
  Bytes assembled;
  const auto first = Datagram({9, 0, 2, "sealed "});
  const auto second = Datagram({9, 1, 2, "packet"});
  const std::string before = Text(first->Buffer().bytes());
  ReceivedFragments::Completed completed;
  ASSERT_FALSE(fragments.Add(kStart, *ParseDataFragment(first->Buffer().bytes()), first, assembled, completed));
  ASSERT_TRUE(fragments.Add(kStart, *ParseDataFragment(second->Buffer().bytes()), second, assembled, completed));
  EXPECT_EQ(completed.holder, nullptr);
  EXPECT_EQ(Text(completed.sealed), "sealed packet");
  EXPECT_EQ(Text(first->Buffer().bytes()), before);
  EXPECT_EQ(fragments.table().EntryCount(), 0u);
}

// Random arrivals of a few packet numbers, indexes and counts, with gaps in time and jumps of the
// numbers: the same completions as the table, arrival by arrival.
TEST(ReceivedFragments, RandomArrivalsCompleteWhatTheTableCompletes) {
  std::mt19937 random(20261217);
  for (int run = 0; run < 200; ++run) {
    std::vector<Arrival> arrivals;
    std::int64_t now = kStart;
    std::uint16_t base = 0;
    for (int i = 0; i < 40; ++i) {
      now += std::uniform_int_distribution<std::int64_t>(0, 4)(random) * kSecond / 3;
      // A few neighbouring numbers, now and then far ahead or behind (the window and the wrap).
      if (i % 8 == 7) base = static_cast<std::uint16_t>(base + std::uniform_int_distribution<int>(20000, 45000)(random));
      const auto number = static_cast<std::uint16_t>(base + std::uniform_int_distribution<int>(0, 3)(random));
      const auto count = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 3)(random));
      const auto index = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 2)(random));
      const std::string bytes(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 6)(random)),
                              static_cast<char>('a' + i % 26));
      arrivals.push_back({number, index, count, bytes, now, i % 5 == 0 ? 12u : 2048u});
    }
    ExpectSameAsTable(arrivals);
    if (HasFailure()) return;
  }
}

// A batch sent in waves for segmentation offload (every packet's first fragment, then every
// second one) is opened packet by packet in the first datagrams, none of it copied into the table.
TEST(ReceivedFragments, PacketsSentInWavesAreOpenedInTheirFirstDatagrams) {
  ReceivedFragments fragments;
  Bytes assembled;
  constexpr std::uint16_t kFirst = 65530;  // the numbers wrap within the batch
  constexpr int kPackets = static_cast<int>(ReceivedFragments::kHeldSlots);
  std::vector<VpnPacketBuffer*> firsts;
  for (int p = 0; p < kPackets; ++p) {
    auto first = Datagram({static_cast<std::uint16_t>(kFirst + p), 0, 2, "first " + std::to_string(p) + " "});
    firsts.push_back(first.get());
    ReceivedFragments::Completed completed;
    ASSERT_FALSE(fragments.Add(kStart, *ParseDataFragment(first->Buffer().bytes()), first, assembled, completed));
  }
  EXPECT_EQ(fragments.HeldCount(), static_cast<std::size_t>(kPackets));
  for (int p = 0; p < kPackets; ++p) {
    const auto second = Datagram({static_cast<std::uint16_t>(kFirst + p), 1, 2, "second"});
    ReceivedFragments::Completed completed;
    ASSERT_TRUE(fragments.Add(kStart, *ParseDataFragment(second->Buffer().bytes()), second, assembled, completed));
    EXPECT_EQ(completed.holder.get(), firsts[static_cast<std::size_t>(p)]) << "packet " << p;
    EXPECT_EQ(Text(completed.sealed), "first " + std::to_string(p) + " second");
  }
  EXPECT_FALSE(fragments.Holding());
  EXPECT_EQ(fragments.table().EntryCount(), 0u);
  EXPECT_TRUE(assembled.empty()) << "the scratch buffer is not used";
}

// The newest number moves past a held first fragment in steps smaller than the slot count and
// comes round to its number again within the age limit: the held fragment went when the window
// passed it, as the table's entry would have, and is not joined to the new packet's second.
TEST(ReceivedFragments, AHeldFirstGoesWhenTheWindowPassesItInSmallSteps) {
  std::vector<Arrival> arrivals{{1, 0, 2, "old-"}};
  for (std::uint32_t k = 1; k <= 1041; ++k) arrivals.push_back({static_cast<std::uint16_t>(1 + 63 * k), 1, 2, "x"});
  arrivals.push_back({1, 1, 2, "new"});
  ExpectSameAsTable(arrivals);
}

// Waves of packets as a sender that orders for segmentation sends them, through a link that
// loses, repeats and delays, with numbers that share a slot (64 apart) and jumps of the numbers
// (the window) and of time (the age limit): the same completions as the table, arrival by arrival.
TEST(ReceivedFragments, RandomWavesCompleteWhatTheTableCompletes) {
  std::mt19937 random(20270105);
  for (int run = 0; run < 200; ++run) {
    std::vector<Arrival> arrivals;
    std::int64_t now = kStart;
    std::uint16_t base = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65535)(random));
    for (int wave = 0; wave < 6; ++wave) {
      const int packets = std::uniform_int_distribution<int>(1, 70)(random);
      std::vector<std::uint16_t> numbers;
      for (int p = 0; p < packets; ++p) {
        // Mostly the next numbers, now and then one that shares a slot with an earlier one.
        const int offset = std::uniform_int_distribution<int>(0, 9)(random) == 0 ? 64 * std::uniform_int_distribution<int>(1, 3)(random) : 0;
        numbers.push_back(static_cast<std::uint16_t>(base + p + offset));
      }
      for (std::uint8_t index = 0; index < 2; ++index) {
        for (const std::uint16_t number : numbers) {
          const int fate = std::uniform_int_distribution<int>(0, 19)(random);
          if (fate == 0) continue;  // lost
          const std::string bytes = std::to_string(number) + (index == 0 ? "a" : "b") + std::to_string(run);
          arrivals.push_back({number, index, 2, bytes, now});
          if (fate == 1) arrivals.push_back({number, index, 2, bytes + "'", now});  // repeated
        }
        now += std::uniform_int_distribution<std::int64_t>(0, 2)(random) * kSecond / 2;
      }
      base = static_cast<std::uint16_t>(base + packets);
      if (wave % 3 == 2) base = static_cast<std::uint16_t>(base + std::uniform_int_distribution<int>(20000, 45000)(random));
    }
    ExpectSameAsTable(arrivals);
    if (HasFailure()) return;
  }
}

// Sealed packets through a link that loses, repeats and reorders, across several wraps of the
// packet number, as the data path hands them over: whatever completes opens and is the packet sent
// under that number, and every packet whose fragments all arrived completes.
TEST(ReceivedFragments, EveryPacketCompletedAcrossTheWrapOpensAsThePacketSent) {
  const Bytes key(32, 0x5A);
  for (const test::Impairment& impairment : test::WrapPatterns()) {
    SCOPED_TRACE(impairment.name);
    ReceivedFragments fragments;
    Bytes assembled;
    std::vector<std::uint32_t> completions(impairment.packets, 0);
    std::size_t failures = 0;
    const auto arrived = test::RunImpairedStream(impairment, key, [&](const test::ImpairedArrival& a) {
      auto datagram = std::make_shared<VpnPacketBuffer>(2048);
      std::memcpy(datagram->Buffer().data(), a.datagram.data(), a.datagram.size());
      datagram->Buffer().Length(static_cast<std::uint32_t>(a.datagram.size()));
      const auto fragment = *ParseDataFragment(datagram->Buffer().bytes());
      ReceivedFragments::Completed completed;
      const bool complete = fragments.Add(a.time, fragment, datagram, assembled, completed);
      datagram.reset();  // the platform lets go of the datagram after its call
      if (!complete) return;
      const auto packet = test::OpenedPacket(completed.sealed, key);
      if (!packet || test::NumberOf(impairment, *packet) != fragment.packetNumber) {
        ++failures;
        return;
      }
      ++completions[*packet];
    });
    EXPECT_EQ(failures, 0u) << "completed packets that are not a packet sent";
    std::size_t missing = 0;
    for (std::uint32_t p = 0; p < impairment.packets; ++p) {
      if (arrived[p] && completions[p] == 0) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "packets whose fragments all arrived but that never completed";
  }
}

}  // namespace
}  // namespace Vellicor
