#include "server/Checksum.h"

#include "platform/linux/InternetChecksum.h"

namespace halvoro::server {
namespace {

// Folds the carries of a 32-bit accumulator into 16 bits (end-around carry).
std::uint16_t Fold(std::uint32_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::uint16_t InternetChecksum(Vellicor::ByteView bytes) noexcept { return platform::linuxnet::InternetChecksum(bytes); }

std::uint16_t ChecksumAfterWordChange(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) noexcept {
  const std::uint32_t sum = std::uint32_t{static_cast<std::uint16_t>(~checksum)} +
                            std::uint32_t{static_cast<std::uint16_t>(~before)} + after;
  return static_cast<std::uint16_t>(~Fold(sum));
}

std::uint16_t ChecksumAfterAddressChange(std::uint16_t checksum, std::uint32_t before, std::uint32_t after) noexcept {
  checksum = ChecksumAfterWordChange(checksum, static_cast<std::uint16_t>(before >> 16),
                                     static_cast<std::uint16_t>(after >> 16));
  return ChecksumAfterWordChange(checksum, static_cast<std::uint16_t>(before), static_cast<std::uint16_t>(after));
}

}  // namespace halvoro::server
