#include "Vellicor/protocol/InternetChecksum.h"

#include <bit>
#include <cstring>

namespace Vellicor {
namespace {

// Folds the carries of the accumulator into 16 bits (end-around carry).
std::uint16_t Fold(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint16_t initial) noexcept {
  // The sum of native-order words is the byte-swapped sum of big-endian words (RFC 1071 2(B)), so
  // the loops add whole 32-bit words and swap once at the end. A 64-bit accumulator cannot
  // overflow on any length a packet can have.
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  // 32 bytes a round into four sums of their own: independent additions the processor runs side
  // by side (one sum made every addition wait for the one before; this runs twice as fast on a
  // 1,260-byte segment). Each 64-bit load adds as its two 32-bit halves.
  std::uint64_t lanes[4] = {0, 0, 0, 0};
  for (; i + 32 <= size; i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, data + i, sizeof words);
    for (int k = 0; k < 4; ++k) lanes[k] += (words[k] & 0xFFFFFFFFu) + (words[k] >> 32);
  }
  std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i + 4 <= size; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, data + i, sizeof word);
    sum += word;
  }
  if (i + 2 <= size) {
    std::uint16_t word;
    std::memcpy(&word, data + i, sizeof word);
    sum += word;
    i += 2;
  }
  if (i < size) {
    // The odd last byte is the high byte of a big-endian word padded with zero.
    sum += std::endian::native == std::endian::little ? std::uint64_t{data[i]} : std::uint64_t{data[i]} << 8;
  }
  std::uint16_t folded = Fold(sum);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  }
  return Fold(std::uint64_t{folded} + initial);
}

std::uint16_t ChecksumAfterWordChange(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) noexcept {
  const std::uint64_t sum = std::uint64_t{static_cast<std::uint16_t>(~checksum)} +
                            std::uint64_t{static_cast<std::uint16_t>(~before)} + after;
  return static_cast<std::uint16_t>(~Fold(sum));
}

std::uint16_t ChecksumAfterFieldChange(std::uint16_t checksum, std::size_t offset, std::uint16_t before,
                                       std::uint16_t after) noexcept {
  if (offset % 2 == 0) return ChecksumAfterWordChange(checksum, before, after);
  const auto swapped = [](std::uint16_t value) { return static_cast<std::uint16_t>((value >> 8) | (value << 8)); };
  return ChecksumAfterWordChange(checksum, swapped(before), swapped(after));
}

std::uint16_t ChecksumAfterAddressChange(std::uint16_t checksum, std::uint32_t before, std::uint32_t after) noexcept {
  checksum = ChecksumAfterWordChange(checksum, static_cast<std::uint16_t>(before >> 16),
                                     static_cast<std::uint16_t>(after >> 16));
  return ChecksumAfterWordChange(checksum, static_cast<std::uint16_t>(before), static_cast<std::uint16_t>(after));
}

}  // namespace Vellicor
