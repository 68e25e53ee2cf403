// The cut of offloaded TUN reads into IP packets, checked against an independent checksum and
// against the stream the super-packet carried.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "platform/linux/InternetChecksum.h"
#include "platform/linux/TunOffload.h"

namespace platform::linuxnet {
namespace {

using Packet = std::vector<std::uint8_t>;

// RFC 1071 the slow way, word by word: the oracle for the fast sum.
std::uint16_t ReferenceChecksum(const Packet& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t Word(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }
std::uint32_t Long(const Packet& p, std::size_t at) {
  return (std::uint32_t{Word(p, at)} << 16) | Word(p, at + 2);
}

// The TCP checksum as a receiver verifies it: over the pseudo-header and the whole segment,
// checksum field included; 0 when correct.
std::uint16_t TcpVerify(const Packet& ip) {
  const std::size_t ipLength = (ip[0] & 0x0F) * 4u;
  Packet covered(ip.begin() + 12, ip.begin() + 20);  // addresses
  const std::size_t tcpLength = ip.size() - ipLength;
  covered.insert(covered.end(), {0, 6, static_cast<std::uint8_t>(tcpLength >> 8), static_cast<std::uint8_t>(tcpLength)});
  covered.insert(covered.end(), ip.begin() + static_cast<std::ptrdiff_t>(ipLength), ip.end());
  return ReferenceChecksum(covered);
}

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;

struct SuperPacket {
  std::size_t payload;
  std::uint16_t gsoSize;
  std::uint8_t tcpFlags = kAck | kPsh;
  std::uint8_t gsoType = 1;          // TCP/IPv4
  std::size_t tcpOptions = 12;       // NOP NOP timestamp, as Linux sends
};

// A read as the kernel hands it over: virtio_net_hdr (partial checksum, TCP/IPv4 segmentation)
// and an IPv4/TCP packet with `payload` bytes counting up from 0.
Packet OffloadedRead(const SuperPacket& shape) {
  const std::size_t tcpLength = 20 + shape.tcpOptions;
  const std::size_t total = 20 + tcpLength + shape.payload;
  Packet read(kVirtioNetHeaderSize + total, 0);
  std::uint8_t* h = read.data();
  h[0] = 1;  // needs checksum
  h[1] = shape.gsoType;
  const std::uint16_t host[4] = {static_cast<std::uint16_t>(20 + tcpLength), shape.gsoSize, 20, 16};
  std::memcpy(h + 2, host, sizeof host);
  std::uint8_t* ip = h + kVirtioNetHeaderSize;
  const std::uint8_t ipHeader[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                     0xAB, 0xFE, 0x40, 0, 64, 6, 0, 0, 10, 96, 0, 2, 10, 98, 0, 2};
  std::memcpy(ip, ipHeader, 20);
  std::uint8_t* tcp = ip + 20;
  const std::uint8_t tcpHeader[20] = {0xC3, 0x50, 0x14, 0x51, 0xFF, 0xFF, 0xFF, 0x00,  // seq wraps within the packet
                                      0, 0, 0x10, 0, static_cast<std::uint8_t>((tcpLength / 4) << 4), shape.tcpFlags,
                                      0x01, 0xF5, 0x12, 0x34, 0, 0};
  std::memcpy(tcp, tcpHeader, 20);
  for (std::size_t i = 0; i < shape.tcpOptions; ++i) tcp[20 + i] = i < 2 ? 1 : static_cast<std::uint8_t>(0xA0 + i);
  for (std::size_t i = 0; i < shape.payload; ++i) tcp[tcpLength + i] = static_cast<std::uint8_t>(i);
  return read;
}

// Checks how one TUN read, a virtio-net header followed by a packet, becomes separate IP packets,
// and the checksum arithmetic behind it. The parameterised suite builds a super-packet from a
// shape, cuts it, verifies each segment's headers and joins the payloads again to compare them
// with the original. The other tests cover reads without segmentation, malformed reads that must
// leave the batch as it was, and sums computed in parts.
class SplitTcp : public ::testing::TestWithParam<SuperPacket> {};

TEST_P(SplitTcp, SegmentsCarryTheStreamWithValidHeaders) {
  const SuperPacket shape = GetParam();
  const Packet read = OffloadedRead(shape);
  std::vector<Packet> packets;
  ASSERT_TRUE(SplitOffloadedRead(read, packets));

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
                      SuperPacket{3000, 1460, kAck, 1, 0}));            // no TCP options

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
  ASSERT_TRUE(SplitOffloadedRead(read, packets));
  ASSERT_EQ(packets.size(), 1u);
  Packet covered(pseudo, pseudo + 12);
  covered.insert(covered.end(), packets[0].begin() + 20, packets[0].end());
  EXPECT_EQ(ReferenceChecksum(covered), 0);

  // No flags, no offload: the packet as it came.
  Packet plain(kVirtioNetHeaderSize, 0);
  plain.insert(plain.end(), udp.begin(), udp.end());
  packets.clear();
  ASSERT_TRUE(SplitOffloadedRead(plain, packets));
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
  for (const auto& c : cases) {
    std::vector<Packet> packets(1);
    EXPECT_FALSE(SplitOffloadedRead(c.read, packets)) << c.name;
    EXPECT_EQ(packets.size(), 1u) << c.name;
  }
}

TEST(OnesComplementSum, MatchesTheWordByWordSumAndChains) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 80; ++length) {
    Packet bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(InternetChecksum(bytes), ReferenceChecksum(bytes)) << length;
    // The cut must fall on an even offset to keep the 16-bit words aligned: length 7 splits into 6
    // and 1, and an even length leaves an empty second part.
    const std::size_t even = length / 2 * 2;
    const std::span<const std::uint8_t> all(bytes);
    EXPECT_EQ(ChecksumFromSum(OnesComplementSum(all.subspan(even), OnesComplementSum(all.first(even)))),
              ReferenceChecksum(bytes))
        << length;
  }
  // 2000 words of 0xFFFF add up to 0x07CFF830; folding gives 0x07CF + 0xF830 = 0xFFFF, whose
  // complement is 0.
  EXPECT_EQ(InternetChecksum(Packet(4000, 0xFF)), 0) << "all ones: carries fold back";
}

}  // namespace
}  // namespace platform::linuxnet
