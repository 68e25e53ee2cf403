#pragma once
// The IPv4 header at the start of a packet, read once and checked: the one place that knows where
// its fields are and when a header can be trusted. Pure; no system calls.
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvoro::linuxnet::ipv4 {

inline constexpr std::size_t kMinHeaderLength = 20;
inline constexpr std::size_t kTotalLengthOffset = 2;
inline constexpr std::size_t kIdentificationOffset = 4;
inline constexpr std::size_t kFragmentOffset = 6;
inline constexpr std::size_t kTtlOffset = 8;
inline constexpr std::size_t kProtocolOffset = 9;
inline constexpr std::size_t kChecksumOffset = 10;
inline constexpr std::size_t kSourceOffset = 12;
inline constexpr std::size_t kDestinationOffset = 16;

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Why bytes are no usable IPv4 header.
enum class HeaderProblem {
  None,
  NotIpv4,    // the version is not 4
  Truncated,  // fewer bytes than the header (or, for a packet, its total length) needs
  Malformed,  // a header length below 20, or a total length below the header length
};

struct Header {
  HeaderProblem problem = HeaderProblem::Truncated;
  std::size_t headerLength = 0;  // bytes, options included
  std::size_t totalLength = 0;   // bytes of the packet; for a quoted header, as the quote says
  std::uint8_t protocol = 0;
  std::uint16_t fragmentOffset = 0;  // in units of 8 bytes
  bool moreFragments = false;
  std::uint32_t source = 0;       // host byte order
  std::uint32_t destination = 0;  // host byte order

  bool ok() const noexcept { return problem == HeaderProblem::None; }
  bool IsFragment() const noexcept { return moreFragments || fragmentOffset != 0; }
};

// The header of the packet `bytes` starts with. Empty bytes are Truncated; otherwise the version is
// checked first (NotIpv4), then that the fixed header is present, then the lengths: the total
// length must lie between the header length and the bytes at hand (bytes past it are not part
// of the packet).
Header ReadPacketHeader(std::span<const std::uint8_t> bytes) noexcept;

// The header quoted by an ICMP error: the quote ends early by design, so only the header itself
// must be present (a version other than 4 is Malformed here: a quote is always IPv4).
Header ReadQuotedHeader(std::span<const std::uint8_t> bytes) noexcept;

// True when the bytes start with an IPv4 version nibble.
inline bool StartsAsIpv4(std::span<const std::uint8_t> bytes) noexcept { return !bytes.empty() && (bytes[0] >> 4) == 4; }

}  // namespace halvoro::linuxnet::ipv4
