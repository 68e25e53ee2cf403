// The cut of offloaded TUN reads into IP packets, checked against an independent checksum and
// against the stream the super-packet carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "linuxnet/Checksum.h"
#include "linuxnet/TunOffload.h"
#include "tests/linuxnet/OffloadFixture.h"

namespace halvoro::linuxnet {
namespace {

using namespace platform;

using namespace halvoro_test::offload;

class SplitTcp : public ::testing::TestWithParam<SuperPacket> {};

TEST_P(SplitTcp, SegmentsCarryTheStreamWithValidHeaders) {
  const SuperPacket shape = GetParam();
  const Packet read = OffloadedRead(shape);
  std::vector<Packet> packets;
  ASSERT_TRUE(Split(read, packets));

  const std::size_t headers = 20 + 20 + shape.tcpOptions;
  const std::size_t expected = std::max<std::size_t>(1, (shape.payload + shape.gsoSize - 1) / shape.gsoSize);
  ASSERT_EQ(packets.size(), expected);
  Packet stream;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const Packet& p = packets[i];
    ASSERT_GE(p.size(), headers);
    EXPECT_LE(p.size(), headers + shape.gsoSize);
    EXPECT_EQ(Word(p, 2), p.size()) << "IP total length";
    EXPECT_EQ(Word(p, 4), static_cast<std::uint16_t>(0xABFE + i)) << "identification";
    EXPECT_EQ(ReferenceChecksum(Packet(p.begin(), p.begin() + 20)), 0) << "IP header checksum";
    EXPECT_EQ(TcpVerify(p), 0) << "TCP checksum";
    EXPECT_EQ(Long(p, 24), 0xFFFFFF00u + static_cast<std::uint32_t>(stream.size())) << "sequence number";
    EXPECT_TRUE(std::equal(p.begin() + 40, p.begin() + static_cast<std::ptrdiff_t>(headers), read.begin() + 10 + 40))
        << "TCP options copied";
    const std::uint8_t flags = p[33];
    const bool last = i + 1 == packets.size();
    EXPECT_EQ(flags & (kFin | kPsh), last ? shape.tcpFlags & (kFin | kPsh) : 0);
    EXPECT_EQ(flags & kCwr, i == 0 ? shape.tcpFlags & kCwr : 0);
    EXPECT_EQ(flags & kAck, shape.tcpFlags & kAck);
    stream.insert(stream.end(), p.begin() + static_cast<std::ptrdiff_t>(headers), p.end());
  }
  Packet original(shape.payload);
  std::iota(original.begin(), original.end(), std::uint8_t{0});
  EXPECT_EQ(stream, original);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SplitTcp,
    ::testing::Values(SuperPacket{64000, 1448},                         // a full super-packet, short last segment
                      SuperPacket{1448 * 3, 1448},                      // an exact multiple
                      SuperPacket{500, 1448},                           // less than one segment
                      SuperPacket{0, 1448, kAck | kFin},                // header only (a bare FIN)
                      SuperPacket{5000, 1000, kAck | kPsh | kFin | kCwr, 0x81},  // ECN bit in the type
                      SuperPacket{3000, 1460, kAck, 1, 0},              // no TCP options
                      SuperPacket{3001, 999, kAck | kPsh}));            // odd segment size: slices start at odd offsets

TEST(SplitOffloadedRead, PlainPacketsPassAndPartialChecksumsAreCompleted) {
  // A UDP datagram with its checksum left partial: the field holds the pseudo-header's sum.
  Packet udp = {0x45, 0, 0, 33, 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 96, 0, 2, 10, 98, 0, 2,  // IPv4
                0x30, 0x39, 0x00, 0x35, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};              // UDP + 5 bytes
  const std::uint8_t pseudo[] = {10, 96, 0, 2, 10, 98, 0, 2, 0, 17, 0, 13};
  const std::uint16_t partial = OnesComplementSum(pseudo);
  udp[26] = static_cast<std::uint8_t>(partial >> 8);
  udp[27] = static_cast<std::uint8_t>(partial);
  Packet read(kVirtioNetHeaderSize, 0);
  read[0] = 1;
  const std::uint16_t start[2] = {20, 6};
  std::memcpy(read.data() + 6, start, sizeof start);
  read.insert(read.end(), udp.begin(), udp.end());

  std::vector<Packet> packets;
  ASSERT_TRUE(Split(read, packets));
  ASSERT_EQ(packets.size(), 1u);
  Packet covered(pseudo, pseudo + 12);
  covered.insert(covered.end(), packets[0].begin() + 20, packets[0].end());
  EXPECT_EQ(ReferenceChecksum(covered), 0);

  // No flags, no offload: the packet as it came.
  Packet plain(kVirtioNetHeaderSize, 0);
  plain.insert(plain.end(), udp.begin(), udp.end());
  packets.clear();
  ASSERT_TRUE(Split(plain, packets));
  EXPECT_EQ(packets, std::vector<Packet>{udp});
}

TEST(SplitOffloadedRead, MalformedReadsAppendNothing) {
  const auto withHeader = [](std::uint8_t byte, std::size_t at) {
    Packet read = OffloadedRead({3000, 1448});
    read[at] = byte;
    return read;
  };
  Packet partialOutside(kVirtioNetHeaderSize, 0);
  partialOutside[0] = 1;
  const std::uint16_t outside[2] = {20, 16};
  std::memcpy(partialOutside.data() + 6, outside, sizeof outside);
  partialOutside.resize(kVirtioNetHeaderSize + 30);
  Packet zeroSegment = OffloadedRead({3000, 1448});
  zeroSegment[4] = zeroSegment[5] = 0;

  const struct {
    const char* name;
    Packet read;
  } cases[] = {
      {"shorter than the header", Packet(9, 0)},
      {"UDP segmentation", withHeader(5, 1)},
      {"IPv6 segmentation", withHeader(4, 1)},
      {"IPv6 packet under TCP/IPv4 segmentation", withHeader(0x60, 10)},
      {"not TCP", withHeader(17, 10 + 9)},
      {"IP header and TCP header past the end", [] {
         Packet read = OffloadedRead({0, 1448, kAck, 1, 0});
         read.resize(10 + 30);
         return read;
       }()},
      {"IP header length below 20", withHeader(0x44, 10)},
      {"TCP header length past the end", [] {
         Packet read = OffloadedRead({0, 1448, kAck, 1, 0});
         read[10 + 32] = 0xF0;
         return read;
       }()},
      {"zero segment size", zeroSegment},
      {"partial checksum outside the packet", partialOutside},
  };
  const Packet earlier = {0x45, 0, 0, 20, 1, 2, 3};
  for (const auto& c : cases) {
    PacketBatch packets;
    packets.Append(earlier);
    EXPECT_FALSE(SplitOffloadedRead(c.read, packets)) << c.name;
    ASSERT_EQ(packets.Size(), 1u) << c.name;
    EXPECT_TRUE(std::ranges::equal(packets[0], earlier)) << c.name;
  }
}

TEST(OnesComplementSum, MatchesTheWordByWordSumAndChains) {
  std::mt19937 random(7);
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length < 80; ++length) lengths.push_back(length);  // every tail of the 64-byte blocks
  lengths.insert(lengths.end(), {1259, 1260, 1261, 1500});
  // Past 2^16 - 1 whole 64-byte blocks the vector sums start a new run; all ones fill every lane.
  constexpr std::size_t kPastOneRun = 64 * 0xFFFF + 64 * 3 + 7;
  lengths.push_back(kPastOneRun);
  for (const std::size_t length : lengths) {
    Packet bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(InternetChecksum(bytes), ReferenceChecksum(bytes)) << length;
    const std::size_t even = length / 2 * 2;
    const std::span<const std::uint8_t> all(bytes);
    EXPECT_EQ(ChecksumFromSum(OnesComplementSum(all.subspan(even), OnesComplementSum(all.first(even)))),
              ReferenceChecksum(bytes))
        << length;
  }
  EXPECT_EQ(InternetChecksum(Packet(4000, 0xFF)), 0) << "all ones: carries fold back";
  const Packet ones(kPastOneRun, 0xFF);
  EXPECT_EQ(InternetChecksum(ones), ReferenceChecksum(ones)) << "all ones past one run";
}

}  // namespace
}  // namespace halvoro::linuxnet
