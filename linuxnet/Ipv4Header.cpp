#include "linuxnet/Ipv4Header.h"

#include "linuxnet/PacketFields.h"

namespace halvoro::linuxnet::ipv4 {
namespace {

using fields::Load16;
using fields::Load32;

// The fields of a header whose fixed part is present.
Header Fields(std::span<const std::uint8_t> bytes) noexcept {
  Header header;
  header.headerLength = std::size_t{bytes[0] & 0x0Fu} * 4;
  header.totalLength = Load16(bytes.data() + kTotalLengthOffset);
  const std::uint16_t fragment = Load16(bytes.data() + kFragmentOffset);
  header.fragmentOffset = fragment & 0x1FFF;
  header.moreFragments = (fragment & 0x2000) != 0;
  header.protocol = bytes[kProtocolOffset];
  header.source = Load32(bytes.data() + kSourceOffset);
  header.destination = Load32(bytes.data() + kDestinationOffset);
  return header;
}

}  // namespace

Header ReadPacketHeader(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return {};
  if ((bytes[0] >> 4) != 4) return {HeaderProblem::NotIpv4};
  if (bytes.size() < kMinHeaderLength) return {};
  Header header = Fields(bytes);
  if (header.headerLength < kMinHeaderLength || header.totalLength < header.headerLength) {
    header.problem = HeaderProblem::Malformed;
  } else if (header.totalLength > bytes.size()) {
    header.problem = HeaderProblem::Truncated;
  } else {
    header.problem = HeaderProblem::None;
  }
  return header;
}

Header ReadQuotedHeader(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kMinHeaderLength) return {};
  if ((bytes[0] >> 4) != 4) return {HeaderProblem::Malformed};
  Header header = Fields(bytes);
  if (header.headerLength < kMinHeaderLength) {
    header.problem = HeaderProblem::Malformed;
  } else if (bytes.size() < header.headerLength) {
    header.problem = HeaderProblem::Truncated;
  } else {
    header.problem = HeaderProblem::None;
  }
  return header;
}

}  // namespace halvoro::linuxnet::ipv4
