// The IPv4 header reader that the address translation, ICMP echo and the data path rely on:
// which bytes are a usable header, and what each problem is called.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "linuxnet/Ipv4Header.h"

namespace halvoro::linuxnet::ipv4 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 20-byte header (or longer with `ihl` words) from 10.0.0.1 to 10.0.0.2 claiming `total`
// bytes, padded with zeros up to `size` bytes.
Bytes HeaderBytes(std::size_t size, std::uint16_t total, std::uint8_t version = 4, std::uint8_t ihl = 5,
             std::uint16_t fragment = 0) {
  Bytes bytes(size, 0);
  if (size > 0) bytes[0] = static_cast<std::uint8_t>(version << 4 | ihl);
  if (size >= 20) {
    bytes[2] = static_cast<std::uint8_t>(total >> 8);
    bytes[3] = static_cast<std::uint8_t>(total);
    bytes[6] = static_cast<std::uint8_t>(fragment >> 8);
    bytes[7] = static_cast<std::uint8_t>(fragment);
    bytes[9] = kProtocolUdp;
    const std::uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(std::begin(addresses), std::end(addresses), bytes.begin() + kSourceOffset);
  }
  return bytes;
}

TEST(Ipv4Header, PacketsAreCheckedAgainstTheirBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderProblem problem;
  };
  const Case cases[] = {
      {"empty", {}, HeaderProblem::Truncated},
      {"version 6", HeaderBytes(40, 40, 6), HeaderProblem::NotIpv4},
      {"version 6, one byte", HeaderBytes(1, 0, 6), HeaderProblem::NotIpv4},
      {"shorter than the fixed header", HeaderBytes(19, 19), HeaderProblem::Truncated},
      {"header length below 20", HeaderBytes(28, 28, 4, 4), HeaderProblem::Malformed},
      {"total length below the header length", HeaderBytes(28, 19), HeaderProblem::Malformed},
      {"total length past the bytes", HeaderBytes(28, 29), HeaderProblem::Truncated},
      {"options past the bytes", HeaderBytes(40, 40, 4, 15), HeaderProblem::Malformed},
      {"exact", HeaderBytes(28, 28), HeaderProblem::None},
      {"bytes past the total length", HeaderBytes(40, 28), HeaderProblem::None},
      {"with options", HeaderBytes(60, 60, 4, 15), HeaderProblem::None},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPacketHeader(c.bytes).problem, c.problem) << c.name;
}

TEST(Ipv4Header, FieldsAreReadInHostOrder) {
  const Header header = ReadPacketHeader(HeaderBytes(40, 28, 4, 5, 0x2000 | 0x00B9));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.headerLength, 20u);
  EXPECT_EQ(header.totalLength, 28u);
  EXPECT_EQ(header.protocol, kProtocolUdp);
  EXPECT_EQ(header.source, 0x0A000001u);
  EXPECT_EQ(header.destination, 0x0A000002u);
  EXPECT_TRUE(header.moreFragments);
  EXPECT_EQ(header.fragmentOffset, 0xB9);
  EXPECT_TRUE(header.IsFragment());
  EXPECT_FALSE(ReadPacketHeader(HeaderBytes(28, 28)).IsFragment());
}

// A quote ends early by design: only the header itself must be there.
TEST(Ipv4Header, QuotedHeadersNeedOnlyTheHeader) {
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderProblem problem;
  };
  const Case cases[] = {
      {"shorter than the fixed header", HeaderBytes(19, 100), HeaderProblem::Truncated},
      {"version 6", HeaderBytes(28, 28, 6), HeaderProblem::Malformed},
      {"header length below 20", HeaderBytes(28, 28, 4, 4), HeaderProblem::Malformed},
      {"options past the quote", HeaderBytes(40, 60, 4, 15), HeaderProblem::Truncated},
      {"total length past the quote", HeaderBytes(28, 1500), HeaderProblem::None},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadQuotedHeader(c.bytes).problem, c.problem) << c.name;
}

}  // namespace
}  // namespace halvoro::linuxnet::ipv4
