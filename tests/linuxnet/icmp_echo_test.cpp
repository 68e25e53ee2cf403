#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "linuxnet/Checksum.h"
#include "linuxnet/IcmpEcho.h"

namespace halvoro::linuxnet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An IPv4 ICMP echo request 10.0.0.1 -> 10.0.0.2 with identifier 0x1234, sequence 7 and `data`.
Bytes EchoRequest(const Bytes& data = {'p', 'i', 'n', 'g'}) {
  const Bytes header{0x45, 0, 0, 0, 0xAB, 0xCD, 0x40, 0, 17, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                     8, 0, 0, 0, 0x12, 0x34, 0, 7};
  Bytes packet(header.size() + data.size());
  std::copy(header.begin(), header.end(), packet.begin());
  std::copy(data.begin(), data.end(), packet.begin() + static_cast<std::ptrdiff_t>(header.size()));
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size() & 0xFF);
  const std::uint16_t ip = InternetChecksum(ByteView(packet).first(20));
  packet[10] = static_cast<std::uint8_t>(ip >> 8);
  packet[11] = static_cast<std::uint8_t>(ip & 0xFF);
  const std::uint16_t icmp = InternetChecksum(ByteView(packet).subspan(20));
  packet[22] = static_cast<std::uint8_t>(icmp >> 8);
  packet[23] = static_cast<std::uint8_t>(icmp & 0xFF);
  return packet;
}

TEST(InternetChecksum, MatchesAKnownIpv4Header) {
  // A classic worked example: the header's checksum field holds 0xB861.
  Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(InternetChecksum(header), 0xB861);
  header[10] = 0xB8;
  header[11] = 0x61;
  EXPECT_EQ(InternetChecksum(header), 0);  // a header with a valid checksum sums to zero
  EXPECT_EQ(InternetChecksum(Bytes{0x01}), 0xFEFF);  // odd length: padded with a zero byte
}

TEST(MakeEchoReply, SwapsAddressesAndFixesBothChecksums) {
  const Bytes request = EchoRequest(Bytes(1372, 0x5A));  // a 1400-byte packet
  const auto reply = MakeEchoReply(request);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), request.size());
  EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), (Bytes{10, 0, 0, 2}));
  EXPECT_EQ(Bytes(reply->begin() + 16, reply->begin() + 20), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ((*reply)[8], 64);  // TTL
  EXPECT_EQ((*reply)[20], 0);  // echo reply
  EXPECT_EQ((*reply)[21], 0);
  EXPECT_EQ(Bytes(reply->begin() + 24, reply->end()), Bytes(request.begin() + 24, request.end()));  // id, seq, data
  EXPECT_EQ(InternetChecksum(ByteView(*reply).first(20)), 0);
  EXPECT_EQ(InternetChecksum(ByteView(*reply).subspan(20)), 0);
}

TEST(MakeEchoReply, BytesPastTheTotalLengthAreDropped) {
  Bytes padded = EchoRequest();
  const std::size_t length = padded.size();
  padded.insert(padded.end(), {0xEE, 0xEE});
  const auto reply = MakeEchoReply(padded);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), length);
}

TEST(MakeEchoReply, AnswersOnlyWellFormedEchoRequests) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  };
  const std::vector<Case> cases = {
      {"EchoReply", [](Bytes& p) { p[20] = 0; }},
      {"NotIcmp", [](Bytes& p) { p[9] = 17; }},
      {"Ipv6", [](Bytes& p) { p[0] = 0x60; }},
      {"BadIpChecksum", [](Bytes& p) { p[11] ^= 1; }},
      {"BadIcmpChecksum", [](Bytes& p) { p[23] ^= 1; }},
      {"MoreFragments", [](Bytes& p) { p[6] |= 0x20; }},
      {"LaterFragment", [](Bytes& p) { p[7] = 1; }},
      {"TotalLengthBeyondPacket", [](Bytes& p) { p[3] = static_cast<std::uint8_t>(p.size() + 1); }},
      {"Truncated", [](Bytes& p) { p.resize(19); }},
      {"Empty", [](Bytes& p) { p.clear(); }},
  };
  for (const Case& c : cases) {
    Bytes packet = EchoRequest();
    c.spoil(packet);
    EXPECT_FALSE(MakeEchoReply(packet)) << c.name;
  }
}


// What the client builds, the server's echo mode answers and the client reads back.
TEST(IcmpEcho, ARequestBuiltHereIsAnsweredAndTheReplyRead) {
  const Ipv4Address client{172, 26, 24, 1}, target{10, 26, 0, 1};
  for (const std::size_t payload : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{1400}}) {
    const Bytes request = BuildEchoRequest(client, target, 0x4856, 9, payload);
    EXPECT_FALSE(ParseEchoReply(request)) << "a request is no reply";
    const auto reply = MakeEchoReply(request);
    ASSERT_TRUE(reply) << payload;
    const auto parsed = ParseEchoReply(*reply);
    ASSERT_TRUE(parsed) << payload;
    EXPECT_EQ(parsed->source, target);
    EXPECT_EQ(parsed->destination, client);
    EXPECT_EQ(parsed->identifier, 0x4856);
    EXPECT_EQ(parsed->sequence, 9);
  }
}

}  // namespace
}  // namespace halvoro::linuxnet
