// The update of an Internet checksum after a 16-bit field changed at any offset, odd ones
// included (a TCP option's value after a NOP), against a full recomputation. The even-offset word
// and address updates and the sum itself are tested with their users (tests/server,
// tests/linuxnet).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/InternetChecksum.h"

namespace {

using Vellicor::Bytes;

std::uint16_t Get16(const Bytes& bytes, std::size_t at) { return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]); }
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

TEST(ChecksumAfterFieldChange, MatchesAFullRecomputationAtEveryOffset) {
  std::mt19937 random(1624);
  for (std::size_t size = 6; size <= 41; ++size) {  // even and odd lengths: the last byte may stand alone
    Bytes data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    const std::size_t checksumAt = 0;
    Put16(data, checksumAt, 0);
    Put16(data, checksumAt, Vellicor::InternetChecksum(data));
    for (std::size_t field = 2; field + 2 <= size; ++field) {
      for (const std::uint16_t after : {std::uint16_t{0}, std::uint16_t{0xFFFF}, static_cast<std::uint16_t>(random())}) {
        Bytes changed = data;
        const std::uint16_t before = Get16(changed, field);
        Put16(changed, field, after);
        Put16(changed, checksumAt, Vellicor::ChecksumAfterFieldChange(Get16(data, checksumAt), field, before, after));
        Bytes reference = changed;
        Put16(reference, checksumAt, 0);
        ASSERT_EQ(Get16(changed, checksumAt), Vellicor::InternetChecksum(reference))
            << "size " << size << " field at " << field << " -> " << after;
      }
    }
  }
}

}  // namespace
