#include "Vellicor/protocol/TcpMssClamp.h"

#include <cstddef>

#include "Vellicor/protocol/InternetChecksum.h"
#include "Vellicor/protocol/NetworkOrder.h"

namespace Vellicor {
namespace {

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::uint8_t kTcpProtocol = 6;
constexpr std::uint8_t kSynFlag = 0x02;
constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;
constexpr std::size_t kTcpChecksumAt = 16;
constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kMssOptionLength = 4;

}  // namespace

bool ClampTcpMss(MutableByteView packet, std::uint16_t limit) noexcept {
  // Cheapest tests first: this runs on every packet both ways, and most are not SYNs.
  if (packet.size() < kIpv4HeaderSize + kTcpHeaderSize) return false;
  std::uint8_t* const ip = packet.data();
  if (ip[9] != kTcpProtocol || (ip[0] >> 4) != 4) return false;
  const std::size_t ipHeader = std::size_t{ip[0] & 0x0Fu} * 4;
  const std::size_t totalLength = Load16(ip + 2);
  if (ipHeader < kIpv4HeaderSize || totalLength > packet.size() || totalLength < ipHeader + kTcpHeaderSize) return false;
  if ((Load16(ip + 6) & kFragmentOffsetMask) != 0) return false;
  std::uint8_t* const tcp = ip + ipHeader;
  if ((tcp[13] & kSynFlag) == 0) return false;
  const std::size_t tcpHeader = std::size_t{static_cast<std::uint8_t>(tcp[12] >> 4)} * 4;
  if (tcpHeader < kTcpHeaderSize || ipHeader + tcpHeader > totalLength) return false;

  bool changed = false;
  std::uint16_t checksum = Load16(tcp + kTcpChecksumAt);
  std::size_t at = kTcpHeaderSize;
  while (at < tcpHeader) {
    const std::uint8_t kind = tcp[at];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= tcpHeader) break;  // no room for the length byte
    const std::size_t length = tcp[at + 1];
    if (length < 2 || at + length > tcpHeader) break;  // malformed: a receiver stops reading here
    if (kind == kOptionMss && length == kMssOptionLength) {
      const std::size_t valueAt = at + 2;
      const std::uint16_t mss = Load16(tcp + valueAt);
      if (mss > limit) {
        // The checksum covers the TCP header from its first byte, so the value's offset in the
        // header says which words it falls in (the pseudo-header before it has an even length).
        checksum = ChecksumAfterFieldChange(checksum, valueAt, mss, limit);
        Store16(tcp + valueAt, limit);
        changed = true;
      }
    }
    at += length;
  }
  if (changed) Store16(tcp + kTcpChecksumAt, checksum);
  return changed;
}

}  // namespace Vellicor
