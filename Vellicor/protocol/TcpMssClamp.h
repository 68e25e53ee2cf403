#pragma once
// TCP MSS clamping: the MSS option of an IPv4 TCP segment with SYN set is lowered so that the
// segments the two ends then exchange fit one data datagram each once sealed. The tunnel cuts a
// sealed packet into fragments of at most 1,300 bytes and sealing adds 40, so an IP packet of up
// to 1,260 bytes travels as one datagram: with 20 bytes of IPv4 header and 20 of TCP header that
// is a TCP payload of 1,220 bytes. A SYN's MSS tells the other end the largest payload it may send,
// so lowering it on the SYN and the SYN-ACK (which the client sees both ways) keeps both
// directions of the connection at one datagram a packet whatever the interface's MTU.
//
// What is changed: only IPv4 packets with protocol TCP whose header and TCP header lie whole within
// the packet (its total length, never beyond the bytes given), that are not a later fragment
// (offset 0; the first fragment holds the TCP header), and whose SYN flag is set. Their options
// are read as a TCP receiver reads them: EOL ends them, NOP is one byte, every other option has a
// length byte of at least 2 that must stay within the header; the first malformed option ends
// the reading, and an option after it is left alone (no receiver reads it either). Every MSS option
// (kind 2, length 4) read before that with a value above the limit gets the limit. The TCP checksum
// is updated for the change (RFC 1624), so a segment whose checksum verified still verifies.
// Anything else (other protocols, IPv6, short or inconsistent headers) is left as it is. The MSS
// is only lowered, never raised.
//
// Pure: bytes in, bytes changed in place; reads and writes only within `packet`.
#include <cstdint>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/ProtocolConstants.h"

namespace Vellicor {

// The largest IPv4 packet that fits one data datagram once sealed, and the MSS that keeps a
// segment with a plain 20-byte IPv4 header and a 20-byte TCP header within it.
inline constexpr std::size_t kOneDatagramIpPacket = kMaxFragmentPayload - kSealOverhead;  // 1,260
inline constexpr std::uint16_t kOneDatagramTcpMss = static_cast<std::uint16_t>(kOneDatagramIpPacket - 20 - 20);  // 1,220

// Lowers the MSS options of `packet` (an IPv4 packet) to at most `limit` as described above.
// Returns true when it changed the packet.
bool ClampTcpMss(MutableByteView packet, std::uint16_t limit = kOneDatagramTcpMss) noexcept;

}  // namespace Vellicor
