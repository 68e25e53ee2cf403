#pragma once
// Address translation between a client's inner address and its session's pool address.
//
// Every client uses the same inner address, so the forwarding server gives each session an address
// of its own pool and rewrites IPv4 packets between the two, in place: the source on the way from
// the client to the network, the destination on the way back. Pure code: bytes in, bytes out.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Vellicor/protocol/Bytes.h"

namespace halvoro::server {

// What became of a packet. Anything but Forward means: drop it (and count the reason).
enum class TranslationVerdict : std::uint8_t {
  Forward,         // rewritten; forward the first `length` bytes
  NotIpv4,         // IP version other than 4
  Truncated,       // shorter than its headers or its total length say
  Malformed,       // header fields that contradict each other, or a first fragment too short for its transport header
  ForeignAddress,  // the address to rewrite (or the one an ICMP error quotes) is not the session's
};

struct Translation {
  TranslationVerdict verdict = TranslationVerdict::Malformed;
  // The IPv4 total length: bytes past it are not part of the packet. Set when the verdict is Forward.
  std::size_t length = 0;
};

// One session's pair of addresses, host byte order.
struct AddressMapping {
  std::uint32_t inner = 0;  // what the client uses (the same for every client)
  std::uint32_t outer = 0;  // the session's pool address
};

// Client -> network: the source must be `inner` and becomes `outer`. In an ICMP error the client
// sends, the quoted packet's destination goes the other way (`inner` -> `outer`) too.
Translation TranslateFromClient(Vellicor::MutableByteView packet, AddressMapping mapping) noexcept;

// Network -> client: the destination must be `outer` and becomes `inner`; an ICMP error's quoted
// source follows.
Translation TranslateToClient(Vellicor::MutableByteView packet, AddressMapping mapping) noexcept;

// The destination address of an IPv4 packet (host byte order), to find its session; nothing when
// the bytes cannot be an IPv4 header.
std::optional<std::uint32_t> Ipv4Destination(Vellicor::ByteView packet) noexcept;

const char* VerdictName(TranslationVerdict verdict) noexcept;

}  // namespace halvoro::server
