// The MSS clamp on IPv4 packets built with every checksum computed in full: a clamped packet must
// be byte for byte the packet built with the lower MSS in the first place (so its TCP checksum,
// updated incrementally, equals the full recomputation over the pseudo-header), and anything the
// clamp must not touch comes back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/InternetChecksum.h"
#include "Vellicor/protocol/Sealing.h"
#include "Vellicor/protocol/TcpMssClamp.h"
#include "tests/server/Ipv4Packets.h"  // the IPv4, TCP and UDP builders the address translation's tests use

namespace {

using namespace halvoro::server::test;
using Vellicor::Bytes;
using Vellicor::ByteView;
using Vellicor::ClampTcpMss;
using Vellicor::kOneDatagramTcpMss;

constexpr std::uint32_t kClient = Addr(172, 26, 24, 1);
constexpr std::uint32_t kFar = Addr(10, 99, 0, 7);
constexpr std::uint8_t kSyn = 0x02, kSynAck = 0x12, kAck = 0x10, kFinAck = 0x11;
constexpr std::uint8_t kNop = 1;

Bytes Mss(std::uint16_t value) { return {2, 4, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }
const Bytes kSackPermitted{4, 2};
const Bytes kTimestamps{8, 10, 0, 1, 2, 3, 0, 0, 0, 0};
const Bytes kWindowScale{3, 3, 7};

// Options one after the other, padded with end-of-options bytes to a multiple of 4.
Bytes Options(std::initializer_list<Bytes> parts) {
  Bytes options;
  for (const Bytes& part : parts) options.insert(options.end(), part.begin(), part.end());
  while (options.size() % 4 != 0) options.push_back(0);
  return options;
}

struct Shape {
  std::uint8_t flags = kSyn;
  Bytes ipOptions = {};
  std::uint16_t fragment = 0;
  Bytes payload = {};
};

// An IPv4 TCP packet from the client to the far host with these TCP options.
Bytes Segment(const Bytes& options, const Shape& shape = {}) {
  return Ipv4({kTcp, kClient, kFar, shape.ipOptions, shape.fragment},
              Tcp(kClient, kFar, shape.payload, shape.flags, 40001, 443, 0x01020304, options));
}

// RFC 1071 over the pseudo-header and the segment: a correct TCP checksum sums to zero.
bool TcpChecksumVerifies(ByteView packet) {
  const std::size_t ipHeader = std::size_t{packet[0] & 0x0Fu} * 4;
  const std::size_t length = Get16(packet, 2) - ipHeader;
  Bytes pseudo(12);
  std::copy(packet.begin() + 12, packet.begin() + 20, pseudo.begin());
  pseudo[9] = kTcp;
  Put16(pseudo, 10, static_cast<std::uint16_t>(length));
  const std::uint16_t sum = Vellicor::OnesComplementSum(packet.subspan(ipHeader, length), Vellicor::OnesComplementSum(pseudo));
  return Vellicor::ChecksumFromSum(sum) == 0;
}

struct Case {
  std::string name;
  Bytes packet;
  Bytes expected;  // the packet itself when the clamp must leave it alone
};

std::vector<Case> ClampedCases() {
  const Bytes linuxSyn = Options({Mss(1460), kSackPermitted, kTimestamps, {kNop}, kWindowScale});
  return {
      {"SYN with MSS 1460", Segment(Options({Mss(1460)})), Segment(Options({Mss(1220)}))},
      {"SYN with MSS 1221", Segment(Options({Mss(1221)})), Segment(Options({Mss(1220)}))},
      {"SYN with MSS 65535", Segment(Options({Mss(65535)})), Segment(Options({Mss(1220)}))},
      {"SYN-ACK with MSS 1460", Segment(Options({Mss(1460)}), {.flags = kSynAck}),
       Segment(Options({Mss(1220)}), {.flags = kSynAck})},
      {"Linux's SYN options: MSS, SACK permitted, timestamps, NOP, window scale", Segment(linuxSyn),
       Segment(Options({Mss(1220), kSackPermitted, kTimestamps, {kNop}, kWindowScale}))},
      // After one NOP the value stands at an odd offset, across two checksum words.
      {"MSS after a NOP (odd offset)", Segment(Options({{kNop}, Mss(1460)})), Segment(Options({{kNop}, Mss(1220)}))},
      {"MSS after NOP, NOP, timestamps", Segment(Options({{kNop, kNop}, kTimestamps, Mss(1460)})),
       Segment(Options({{kNop, kNop}, kTimestamps, Mss(1220)}))},
      {"MSS after window scale (odd offset)", Segment(Options({kWindowScale, Mss(1460)})),
       Segment(Options({kWindowScale, Mss(1220)}))},
      {"two MSS options: both lowered", Segment(Options({Mss(1460), Mss(9000)})), Segment(Options({Mss(1220), Mss(1220)}))},
      {"MSS before a malformed option (a receiver has read it by then)", Segment(Options({Mss(1460), {8, 0}})),
       Segment(Options({Mss(1220), {8, 0}}))},
      {"MSS before an option that runs past the header", Segment(Options({Mss(1460), {8, 10, 0, 0}})),
       Segment(Options({Mss(1220), {8, 10, 0, 0}}))},
      {"IP header with options (router alert)", Segment(Options({Mss(1460)}), {.ipOptions = {148, 4, 0, 0}}),
       Segment(Options({Mss(1220)}), {.ipOptions = {148, 4, 0, 0}})},
      {"SYN with data of odd length", Segment(Options({{kNop}, Mss(1460)}), {.payload = Payload(7)}),
       Segment(Options({{kNop}, Mss(1220)}), {.payload = Payload(7)})},
      {"first fragment (offset 0, more fragments) holding the TCP header",
       Segment(Options({Mss(1460)}), {.fragment = 0x2000, .payload = Payload(16)}),
       Segment(Options({Mss(1220)}), {.fragment = 0x2000, .payload = Payload(16)})},
  };
}

std::vector<Case> UntouchedCases() {
  std::vector<Case> cases{
      {"SYN with MSS equal to the limit", Segment(Options({Mss(1220)})), {}},
      {"SYN with MSS below the limit", Segment(Options({Mss(536)})), {}},
      {"SYN with MSS 0", Segment(Options({Mss(0)})), {}},
      {"SYN without options", Segment({}), {}},
      {"ACK with an MSS option (not a SYN)", Segment(Options({Mss(1460)}), {.flags = kAck}), {}},
      {"FIN-ACK with an MSS option", Segment(Options({Mss(1460)}), {.flags = kFinAck}), {}},
      {"MSS behind an end-of-options byte", Segment(Options({{0}, Mss(1460)})), {}},
      {"MSS behind an option of length 0", Segment(Options({{8, 0}, Mss(1460)})), {}},
      {"MSS behind an option of length 1", Segment(Options({{8, 1}, Mss(1460)})), {}},
      {"MSS inside an option that runs past the header", Segment(Options({{8, 12}, Mss(1460)})), {}},
      {"MSS option with length 3", Segment(Options({{2, 3, 5}, {kNop}})), {}},
      {"MSS option with length 6", Segment(Options({{2, 6, 5, 180, 0, 0}})), {}},
      // The options end before the value: the bytes after the header are payload.
      {"MSS option cut by the header's end", Segment(Options({{kNop, kNop, 2, 4}}), {.payload = {5, 180}}), {}},
      {"kind byte last in the header, no length", Segment(Options({{kNop, kNop, kNop, 2}}), {.payload = {4, 5, 180, 0}}),
       {}},
      {"later IPv4 fragment whose bytes look like a SYN", Segment(Options({Mss(1460)}), {.fragment = 0x0001}), {}},
      {"UDP", Ipv4({kUdp, kClient, kFar}, Udp(kClient, kFar, Bytes{0x02, 0x02, 0x02, 2, 4, 5, 180, 0})), {}},
      {"ICMP", Ipv4({kIcmp, kClient, kFar}, Icmp(8, 0, 0x00010001, Payload(1400))), {}},
  };
  // Headers that do not hold together, made from a good SYN.
  const Bytes good = Segment(Options({Mss(1460)}), {.payload = Payload(3)});
  Bytes cut = good;
  cut.resize(good.size() - 1);  // total length says one byte more than there is
  cases.push_back({"packet shorter than its total length", cut, {}});
  Bytes headerOnly = good;
  headerOnly.resize(39);
  cases.push_back({"39 bytes: no room for both headers", headerOnly, {}});
  Bytes shortIp = good;
  shortIp[0] = 0x44;
  cases.push_back({"IPv4 header length 16", shortIp, {}});
  Bytes shortTcp = good;
  shortTcp[20 + 12] = 4 << 4;
  cases.push_back({"TCP data offset 16", shortTcp, {}});
  Bytes longTcp = good;
  longTcp[20 + 12] = 15 << 4;
  cases.push_back({"TCP data offset past the total length", longTcp, {}});
  Bytes shortTotal = good;
  Put16(shortTotal, 2, 39);
  cases.push_back({"total length 39", shortTotal, {}});
  Bytes ipv6 = good;
  ipv6[0] = 0x60;
  cases.push_back({"version 6", ipv6, {}});
  // An IPv6 SYN with next header TCP: the clamp is for IPv4 only.
  Bytes v6(40 + 24);
  v6[0] = 0x60;
  Put16(v6, 4, 24);
  v6[6] = kTcp;
  v6[40 + 12] = 6 << 4;
  v6[40 + 13] = kSyn;
  const Bytes mss = Mss(1460);
  std::copy(mss.begin(), mss.end(), v6.begin() + 60);
  cases.push_back({"IPv6 SYN", v6, {}});
  for (Case& c : cases) c.expected = c.packet;
  return cases;
}

TEST(TcpMssClamp, LowersEveryMssItReadsAndTheChecksumStillVerifies) {
  for (const Case& c : ClampedCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(TcpChecksumVerifies(c.packet));
    Bytes packet = c.packet;
    EXPECT_TRUE(ClampTcpMss(packet));
    EXPECT_EQ(packet, c.expected);
    EXPECT_TRUE(TcpChecksumVerifies(packet));
    EXPECT_FALSE(ClampTcpMss(packet)) << "a second pass finds nothing above the limit";
  }
}

TEST(TcpMssClamp, LeavesEverythingElseAsItIs) {
  for (const Case& c : UntouchedCases()) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    EXPECT_FALSE(ClampTcpMss(packet));
    EXPECT_EQ(packet, c.expected);
  }
}

// Bytes past the IPv4 total length (padding a link added) are not part of the packet: the clamp
// works within the total length and leaves them alone, and a TCP header that would need them is
// left alone too.
TEST(TcpMssClamp, BytesPastTheTotalLengthAreNotPartOfThePacket) {
  Bytes padded = Segment(Options({Mss(1460)}));
  Bytes expected = Segment(Options({Mss(1220)}));
  for (Bytes* bytes : {&padded, &expected}) bytes->insert(bytes->end(), {2, 4, 0xFF, 0xFF});
  EXPECT_TRUE(ClampTcpMss(padded));
  EXPECT_EQ(padded, expected);

  Bytes needsThem = Segment(Options({Mss(1460)}));
  needsThem[20 + 12] = 7 << 4;  // 28 bytes of TCP header: 4 beyond the total length
  needsThem.insert(needsThem.end(), {kNop, kNop, kNop, kNop});
  const Bytes before = needsThem;
  EXPECT_FALSE(ClampTcpMss(needsThem));
  EXPECT_EQ(needsThem, before);
}

// Every parity of the value's offset and of the segment's length, and several limits: always the
// same bytes as the packet built with the lower MSS.
TEST(TcpMssClamp, MatchesAFullRecomputationAtEveryOffsetAndLimit) {
  for (std::size_t nops = 0; nops < 4; ++nops) {
    for (std::size_t payload = 0; payload < 4; ++payload) {
      for (const std::uint16_t limit : {std::uint16_t{536}, std::uint16_t{1000}, kOneDatagramTcpMss, std::uint16_t{1459}}) {
        SCOPED_TRACE(std::to_string(nops) + " NOPs, " + std::to_string(payload) + " bytes of data, limit " +
                     std::to_string(limit));
        const Bytes padding(nops, kNop);
        const Bytes data(payload, 0xA5);  // (not Payload(n): GCC 12 warns about its loop unrolled here)
        Bytes packet = Segment(Options({padding, Mss(1460), kTimestamps}), {.payload = data});
        EXPECT_TRUE(ClampTcpMss(packet, limit));
        EXPECT_EQ(packet, Segment(Options({padding, Mss(limit), kTimestamps}), {.payload = data}));
        EXPECT_TRUE(TcpChecksumVerifies(packet));
      }
    }
  }
}

// A segment at the limit with plain headers is the largest packet that still seals into one
// fragment; one byte more takes two.
TEST(TcpMssClamp, ASegmentAtTheLimitTravelsInOneDatagram) {
  const std::size_t packet = 20 + 20 + std::size_t{kOneDatagramTcpMss};
  EXPECT_EQ(Vellicor::FragmentCount(Vellicor::SealedSize(packet)), 1u);
  EXPECT_EQ(Vellicor::FragmentCount(Vellicor::SealedSize(packet + 1)), 2u);
}

}  // namespace
