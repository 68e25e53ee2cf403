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

// The sum of the native-order 16-bit words of `blocks` whole 64-byte blocks, in vectors of eight
// 32-bit lanes: each 32-bit word adds its low half to one sum and its high half to another (a
// 1,260-byte segment in a quarter of the time of four 64-bit sums). On x86-64 it is built once for
// AVX2 and once for the baseline (SSE2), and the loader picks the one this processor runs. A lane
// takes one 16-bit half a block, so a run of 2^16 - 1 blocks cannot overflow it.
// Not in sanitizer builds: the loader runs the ifunc resolver that picks a clone before the
// sanitizer's runtime is set up, and ThreadSanitizer's hooks in it crash every program at start.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVORO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVORO_SANITIZED 1
#endif
#if defined(__x86_64__) && !defined(HALVORO_SANITIZED)
#define HALVORO_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define HALVORO_VECTOR_CLONES
#endif
using Lanes8 = std::uint32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void AddHalves(Lanes8& low, Lanes8& high, const std::uint8_t* data) noexcept {
  Lanes8 words;
  std::memcpy(&words, data, sizeof words);
  low += words & 0xFFFF;
  high += words >> 16;
}

HALVORO_VECTOR_CLONES std::uint64_t SumWholeBlocks(const std::uint8_t* data, std::size_t blocks) noexcept {
  constexpr std::size_t kBlocksPerRun = 0xFFFF;
  std::uint64_t total = 0;
  while (blocks > 0) {
    const std::size_t run = blocks < kBlocksPerRun ? blocks : kBlocksPerRun;
    // Four named sums, not an array: the compiler keeps them in registers.
    Lanes8 a = {}, b = {}, c = {}, d = {};
    for (std::size_t block = 0; block < run; ++block, data += 64) {
      AddHalves(a, b, data);
      AddHalves(c, d, data + 32);
    }
    for (int k = 0; k < 8; ++k) total += std::uint64_t{a[k]} + b[k] + c[k] + d[k];
    blocks -= run;
  }
  return total;
}

}  // namespace

std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint16_t initial) noexcept {
  // The sum of native-order words is the byte-swapped sum of big-endian words (RFC 1071 2(B)), so
  // the loops add native words and swap once at the end. A 64-bit accumulator cannot overflow on
  // any length a packet can have.
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = size / 64 * 64;
  std::uint64_t sum = i == 0 ? 0 : SumWholeBlocks(data, size / 64);
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    sum += (word & 0xFFFFFFFFu) + (word >> 32);
  }
  if (i + 4 <= size) {
    std::uint32_t word;
    std::memcpy(&word, data + i, sizeof word);
    sum += word;
    i += 4;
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
