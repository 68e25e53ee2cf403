/*
 * Checks how a sealed packet is cut into datagrams and how a datagram's header is read back. Each
 * datagram is a 5-byte header (code 3, packet number high byte, low byte, fragment index, fragment
 * count) followed by up to 1300 sealed bytes. The cutting code has several entry points: all
 * datagrams at once, one at a time through a callback, one into a caller's buffer, and the header
 * alone. The tests compare these with each other as well as with fixed numbers, so a layout change
 * has to reach them all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "TestBytes.h"
#include "Vellicor/protocol/DataFragments.h"

namespace Vellicor {
namespace {

struct FragmentingCase {
  std::size_t sealedSize;
  // Whole datagram sizes in fragment order, the 5 header bytes included.
  std::vector<std::size_t> datagramSizes;
  friend void PrintTo(const FragmentingCase& c, std::ostream* os) { *os << c.sealedSize << " sealed bytes"; }
};

class Fragmenting : public ::testing::TestWithParam<FragmentingCase> {};

TEST_P(Fragmenting, CutsIntoFragmentsOfAtMost1300Bytes) {
  const auto& c = GetParam();
  const Bytes sealed = test::RandomBytes(c.sealedSize);
  // The two bytes of 0x0102 differ, so swapped byte order would show in d[1] and d[2].
  const std::vector<Bytes> datagrams = FragmentSealedPacket(sealed, 0x0102);
  // This has to stop the test on a mismatch, because the loop below indexes the expected sizes by
  // datagram number.
  ASSERT_EQ(datagrams.size(), c.datagramSizes.size());
  ASSERT_EQ(FragmentCount(c.sealedSize), c.datagramSizes.size());
  Bytes joined;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Bytes& d = datagrams[i];
    ASSERT_EQ(d.size(), c.datagramSizes[i]) << "fragment " << i;
    EXPECT_EQ(FragmentDatagramSize(c.sealedSize, i), d.size());
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1], 0x01);
    EXPECT_EQ(d[2], 0x02);
    EXPECT_EQ(d[3], i);
    EXPECT_EQ(d[4], datagrams.size());
    joined.insert(joined.end(), d.begin() + 5, d.end());
  }
  // With the headers stripped, the pieces in index order must give back the input with no byte
  // lost, repeated or moved.
  EXPECT_EQ(joined, sealed);

  // The streaming form hands out the same datagrams.
  std::vector<Bytes> streamed;
  // The view is copied inside the callback, so the comparison doesn't rely on it staying valid
  // after the callback returns.
  ForEachFragment(sealed, 0x0102, [&](ByteView d) { streamed.emplace_back(d.begin(), d.end()); });
  EXPECT_EQ(streamed, datagrams);
}

// For example, 2601 sealed bytes are cut as 1300 + 1300 + 1, and 5 header bytes on each give 1305,
// 1305 and 6.
INSTANTIATE_TEST_SUITE_P(
    Table, Fragmenting,
    ::testing::Values(FragmentingCase{40, {45}},                  // empty IP packet
                      FragmentingCase{1300, {1305}},              // 1260-byte IP packet: one datagram
                      FragmentingCase{1301, {1305, 6}},           // one byte more: two fragments
                      FragmentingCase{1440, {1305, 145}},         // 1400-byte IP packet
                      FragmentingCase{2600, {1305, 1305}},
                      FragmentingCase{2601, {1305, 1305, 6}},
                      FragmentingCase{0, {5}}));                  // never fewer than one fragment

TEST(Fragmenting, LargestFrameNeeds51Fragments) {
  // 65575 bytes fill 50 fragments (65000 bytes) and leave 575 for the 51st, whose datagram is then
  // 580 bytes long. Its index is 50 because indexes start at 0.
  const std::size_t sealedSize = 65535 + 40;
  const auto datagrams = FragmentSealedPacket(test::RandomBytes(sealedSize), 7);
  ASSERT_EQ(datagrams.size(), 51u);
  EXPECT_EQ(datagrams.back()[3], 50);
  EXPECT_EQ(datagrams.back()[4], 51);
  EXPECT_EQ(datagrams.back().size(), 5 + sealedSize - 50 * 1300);
}

TEST(Fragmenting, PacketNumberIsBigEndian) {
  struct Case {
    std::uint16_t number;
    std::uint8_t high, low;
  };
  for (const Case c : {Case{0x1234, 0x12, 0x34}, Case{0, 0, 0}, Case{1, 0, 1}, Case{0xFF00, 0xFF, 0x00},
                       Case{65535, 0xFF, 0xFF}}) {
    const auto datagrams = FragmentSealedPacket(Bytes(40), c.number);
    EXPECT_EQ(datagrams[0][1], c.high) << c.number;
    EXPECT_EQ(datagrams[0][2], c.low) << c.number;
  }
  // The sender's 16-bit counter wraps from 65535 to 0, and 0 is written as 00 00.
  std::uint16_t counter = 65535;
  ++counter;
  const Bytes first = FragmentSealedPacket(Bytes(40), counter)[0];
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{3, 0, 0, 0, 1}));
}

TEST(Fragmenting, WritesIntoTheCallersBuffer) {
  const Bytes sealed = test::RandomBytes(1301);
  Bytes buffer(1305, 0xEE);
  // Fragment 1 of 1301 bytes holds just the last byte, sealed[1300], so the datagram is 5 + 1 = 6
  // bytes, however large the buffer is.
  ASSERT_EQ(WriteFragmentDatagram(sealed, 9, 1, buffer), 6u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), (Bytes{3, 0, 9, 1, 2, sealed[1300]}));
  EXPECT_EQ(buffer[6], 0xEE);  // nothing written past the datagram

  // One byte short of the 1305 that fragment 0 needs.
  Bytes small(1304);
  EXPECT_THROW((void)WriteFragmentDatagram(sealed, 9, 0, small), std::invalid_argument);
  // 1301 bytes make two fragments, so the valid indexes are 0 and 1.
  EXPECT_THROW((void)WriteFragmentDatagram(sealed, 9, 2, buffer), std::invalid_argument);
}

TEST(Fragmenting, HeaderInFrontOfAPacketSealedInPlaceMatchesTheCopiedDatagram) {
  for (const std::size_t size : {std::size_t{40}, std::size_t{1300}, std::size_t{1301}, std::size_t{2601}}) {
    SCOPED_TRACE(size);
    const Bytes sealed = test::RandomBytes(size);
    // The packet sits 5 bytes into the buffer, leaving room for the header to be written in front
    // of it without moving the payload. The returned length covers the first fragment only: for
    // 2601 bytes it is 1305, though the buffer holds more.
    Bytes inPlace(5 + size, 0xEE);
    std::copy(sealed.begin(), sealed.end(), inPlace.begin() + 5);
    const std::size_t length = WriteFragmentHeader(size, 0x1234, 0, inPlace);
    Bytes copied(1305);
    ASSERT_EQ(length, WriteFragmentDatagram(sealed, 0x1234, 0, copied));
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(length)),
              Bytes(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(length)));
  }
  Bytes small(4);
  EXPECT_THROW((void)WriteFragmentHeader(40, 1, 0, small), std::invalid_argument);
  // Here the buffer is large enough, so the exception comes from index 1, as 40 bytes make a
  // single fragment.
  Bytes room(50);
  EXPECT_THROW((void)WriteFragmentHeader(40, 1, 1, room), std::invalid_argument);
}

TEST(Fragmenting, CountMustFitOneByte) {
  // The count travels in one header byte. 255 full fragments still fit, while a single byte more
  // would need a 256th.
  EXPECT_EQ(FragmentCount(255 * 1300), 255u);
  try {
    (void)FragmentCount(255 * 1300 + 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Sealed packet too large to fragment");
  }
}

TEST(ParseDataFragment, ReadsTheHeader) {
  const Bytes datagram{3, 0x12, 0x34, 1, 2, 'a', 'b'};
  const auto fragment = ParseDataFragment(datagram);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->packetNumber, 0x1234);
  EXPECT_EQ(fragment->index, 1);
  EXPECT_EQ(fragment->count, 2);
  EXPECT_EQ(test::TextOf(fragment->bytes), "ab");
  EXPECT_EQ(fragment->bytes.data(), datagram.data() + 5);  // a view, not a copy
}

TEST(ParseDataFragment, FiveBytesCarryAnEmptyFragmentAndFourAreDropped) {
  // The temporary datagram ends with this statement, so afterwards only the numbers and the length
  // of the view may be read, not the bytes it pointed to.
  const auto five = ParseDataFragment(Bytes{3, 0xFF, 0xFF, 0, 1});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->packetNumber, 65535);
  EXPECT_TRUE(five->bytes.empty());
  // Four bytes end before the count field, so there is no complete header.
  EXPECT_FALSE(ParseDataFragment(Bytes{3, 0, 0, 0}));
  EXPECT_FALSE(ParseDataFragment(Bytes{}));
}

}  // namespace
}  // namespace Vellicor
