/*
 * Checks that the first byte of a datagram alone decides its packet code, whatever follows, and
 * pins the messages thrown for an empty datagram and for an unknown code.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Vellicor/protocol/PacketCode.h"

namespace Vellicor {
namespace {

TEST(ParsePacketCode, ReturnsEveryValidCodeWhateverFollows) {
  for (const std::uint8_t code : {1, 2, 3, 4, 6, 7}) {
    EXPECT_EQ(ParsePacketCode(Bytes{code}), static_cast<PacketCode>(code));
    EXPECT_EQ(ParsePacketCode(Bytes{code, 0xFF, 0x00, 9}), static_cast<PacketCode>(code));
  }
}

TEST(ParsePacketCode, EmptyDatagram) {
  try {
    (void)ParsePacketCode(Bytes{});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Datagram is empty.");
  }
}

TEST(ParsePacketCode, EveryOtherFirstByteIsInvalid) {
  for (int value = 0; value < 256; ++value) {
    // Skipping by IsPacketCode makes the loop prove that both functions agree on what is invalid;
    // the separate checks below it keep 0, 5 and 8 fixed on their own.
    if (IsPacketCode(static_cast<std::uint8_t>(value))) continue;
    try {
      (void)ParsePacketCode(Bytes{static_cast<std::uint8_t>(value), 1});
      ADD_FAILURE() << value << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid packet code: " + std::to_string(value));
    }
  }
  EXPECT_FALSE(IsPacketCode(0));
  EXPECT_FALSE(IsPacketCode(5));
  EXPECT_FALSE(IsPacketCode(8));
}

}  // namespace
}  // namespace Vellicor
