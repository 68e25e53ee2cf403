// The packet batch that outgoing packets are read into: packets keep their bytes and order across
// arena growth, taking back and dropping entries, and Clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/foundation/PacketBatch.h"

using platform::PacketBatch;

namespace {

using Packet = std::vector<std::uint8_t>;

// A packet of `length` bytes counting up from `first`, so every packet and offset differs.
Packet Counting(std::size_t length, std::uint8_t first) {
  Packet packet(length);
  std::iota(packet.begin(), packet.end(), first);
  return packet;
}

std::vector<Packet> Contents(const PacketBatch& batch) {
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < batch.Size(); ++i) packets.emplace_back(batch[i].begin(), batch[i].end());
  return packets;
}

TEST(PacketBatch, CopiedAndDirectlyWrittenPacketsKeepTheirBytesAndOrderAcrossGrowth) {
  PacketBatch batch;
  EXPECT_TRUE(batch.Empty());
  std::vector<Packet> expected;
  // Sizes that cross the first arena, one that is larger than doubling gives, and empty packets.
  const std::size_t lengths[] = {1500, 0, 20, 9000, 1, 65535, 0, 1500, 200'000, 3};
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const Packet packet = Counting(lengths[i], static_cast<std::uint8_t>(i * 37));
    if (i % 2 == 0) {
      batch.Append(packet);
    } else {
      const std::span<std::uint8_t> out = batch.AppendUninitialized(packet.size());
      ASSERT_EQ(out.size(), packet.size());
      std::ranges::copy(packet, out.begin());
    }
    expected.push_back(packet);
    ASSERT_EQ(Contents(batch), expected) << "after packet " << i;
  }
  EXPECT_FALSE(batch.Empty());

  // The mutable view writes into the batch; the const view sees it.
  batch[2][0] = 0x45;
  expected[2][0] = 0x45;
  EXPECT_EQ(Contents(std::as_const(batch)), expected);
}

TEST(PacketBatch, APacketOfTheBatchItselfCanBeAppendedWhileTheArenaGrows) {
  PacketBatch batch;
  const Packet big = Counting(12'000, 5);
  batch.Append(big);
  // The second copy does not fit the first arena: the source moves while it is copied.
  batch.Append(batch[0]);
  batch.Append(batch[1]);
  EXPECT_EQ(Contents(batch), (std::vector<Packet>{big, big, big}));
}

TEST(PacketBatch, RemoveIfDropsMatchingPacketsFromTheGivenIndexAndKeepsTheOrder) {
  const struct {
    const char* name;
    std::size_t first;
    std::vector<std::uint8_t> expectedFirstBytes;
  } cases[] = {
      {"whole batch", 0, {0x45, 0x46, 0x47}},
      {"from index 2 on", 2, {0x45, 0x60, 0x46, 0x47}},
      {"past the end", 9, {0x45, 0x60, 0x46, 0x61, 0x47}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBatch batch;
    for (std::uint8_t first : {0x45, 0x60, 0x46, 0x61, 0x47}) batch.Append(Counting(40, first));
    const std::size_t dropped =
        batch.RemoveIf([](std::span<const std::uint8_t> packet) { return (packet[0] >> 4) == 6; }, c.first);
    EXPECT_EQ(dropped, 5 - c.expectedFirstBytes.size());
    std::vector<Packet> expected;
    for (std::uint8_t first : c.expectedFirstBytes) expected.push_back(Counting(40, first));
    EXPECT_EQ(Contents(batch), expected);
    // What comes after the drop lands behind the kept packets, which stay as they were.
    batch.Append(Counting(7, 0x99));
    expected.push_back(Counting(7, 0x99));
    EXPECT_EQ(Contents(batch), expected);
  }
}

TEST(PacketBatch, TruncateToTakesBackWhatWasAppendedSinceAnEarlierSize) {
  PacketBatch batch;
  const Packet kept = Counting(100, 1);
  batch.Append(kept);
  const std::size_t before = batch.Size();
  batch.Append(Counting(30'000, 2));  // grows the arena
  batch.AppendUninitialized(50);
  batch.TruncateTo(before);
  EXPECT_EQ(Contents(batch), std::vector<Packet>{kept});

  // The room is taken back: the next packet starts right behind the kept one.
  const std::span<std::uint8_t> next = batch.AppendUninitialized(10);
  EXPECT_EQ(next.data(), batch[0].data() + kept.size());
  batch.TruncateTo(5);  // more than there are: nothing changes
  EXPECT_EQ(batch.Size(), 2u);

  // After a drop in the middle, taking back still keeps the bytes of the packets that stay.
  batch.Clear();
  for (std::uint8_t first : {0x45, 0x60, 0x46, 0x47}) batch.Append(Counting(40, first));
  batch.RemoveIf([](std::span<const std::uint8_t> packet) { return packet[0] == 0x60; });
  batch.TruncateTo(2);
  batch.Append(Counting(40, 0x48));
  EXPECT_EQ(Contents(batch), (std::vector<Packet>{Counting(40, 0x45), Counting(40, 0x46), Counting(40, 0x48)}));
}

TEST(PacketBatch, ClearKeepsTheArenaSoAReusedBatchWritesWhereItDidBefore) {
  PacketBatch batch;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    batch.Clear();
    EXPECT_TRUE(batch.Empty());
    std::vector<Packet> expected;
    for (std::uint8_t i = 0; i < 64; ++i) {
      expected.push_back(Counting(1500, static_cast<std::uint8_t>(i + round)));
      batch.Append(expected.back());
    }
    EXPECT_EQ(Contents(batch), expected);
  }
  // Warmed up: the same load again lands at the same place (the arena was neither freed nor moved).
  const std::uint8_t* arena = batch[0].data();
  batch.Clear();
  for (int i = 0; i < 64; ++i) batch.Append(Counting(1500, 0));
  EXPECT_EQ(batch[0].data(), arena);
}

// Released (an idle reader), the batch is empty and fills again from nothing.
TEST(PacketBatch, AReleasedBatchIsEmptyAndFillsAgain) {
  PacketBatch batch;
  for (std::uint8_t i = 0; i < 64; ++i) batch.Append(Counting(1500, i));
  batch.Release();
  EXPECT_TRUE(batch.Empty());
  std::vector<Packet> expected;
  for (std::uint8_t i = 0; i < 3; ++i) {
    expected.push_back(Counting(700, static_cast<std::uint8_t>(i + 9)));
    batch.Append(expected.back());
  }
  EXPECT_EQ(Contents(batch), expected);
}

TEST(PacketBatch, AnOversizedAppendRaisesAndLeavesTheBatchUsable) {
  PacketBatch batch;
  const Packet packet = Counting(20, 9);
  batch.Append(packet);
  EXPECT_THROW(batch.AppendUninitialized(std::numeric_limits<std::size_t>::max()), std::length_error);
  EXPECT_EQ(Contents(batch), std::vector<Packet>{packet});
  batch.Append(packet);
  EXPECT_EQ(Contents(batch), (std::vector<Packet>{packet, packet}));
}

TEST(PacketBatch, AMovedFromBatchIsEmptyAndUsable) {
  PacketBatch batch;
  batch.Append(Counting(3000, 1));
  PacketBatch moved(std::move(batch));
  EXPECT_EQ(Contents(moved), std::vector<Packet>{Counting(3000, 1)});
  EXPECT_TRUE(batch.Empty());  // NOLINT(bugprone-use-after-move): the state after a move is what is checked
  batch.Append(Counting(10, 2));
  EXPECT_EQ(Contents(batch), std::vector<Packet>{Counting(10, 2)});
  moved = std::move(batch);
  EXPECT_EQ(Contents(moved), std::vector<Packet>{Counting(10, 2)});
}

}  // namespace
