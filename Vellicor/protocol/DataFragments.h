#pragma once
// Data datagrams: the cutting of one sealed IP packet into fragments and the reading of a
// fragment's header.
//
//   offset 0  code 3 (Data)
//   offset 1  packet number, unsigned 16-bit, big-endian
//   offset 3  fragment index, 0-based
//   offset 4  fragment count
//   offset 5  fragment bytes: 1 to 1300 when sent; a receiver accepts any length, zero included
//
// A sealed packet of L bytes goes out as ceil(L / 1300) fragments (at least one), in index order.
// The send path writes each datagram straight into its send buffer with WriteFragmentDatagram;
// FragmentSealedPacket is the convenient form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/ProtocolConstants.h"

namespace Vellicor {

// Raises std::invalid_argument "Sealed packet too large to fragment".
[[noreturn]] void ThrowTooLargeToFragment();

// Number of fragments for a sealed packet of `sealedSize` bytes. A packet that would need more
// than 255 fragments (over 331,500 bytes) cannot be described by the one-byte count:
// std::invalid_argument "Sealed packet too large to fragment". Inline, like the size below: the
// send path asks both for every packet.
inline std::size_t FragmentCount(std::size_t sealedSize) {
  const std::size_t count = sealedSize == 0 ? 1 : (sealedSize + kMaxFragmentPayload - 1) / kMaxFragmentPayload;
  if (count > kMaxFragmentsPerPacket) ThrowTooLargeToFragment();
  return count;
}

// Size of the datagram that carries fragment `index` (header included).
inline std::size_t FragmentDatagramSize(std::size_t sealedSize, std::size_t index) {
  const std::size_t offset = index * kMaxFragmentPayload;
  const std::size_t payload = offset >= sealedSize ? 0 : std::min(kMaxFragmentPayload, sealedSize - offset);
  return kDataHeaderSize + payload;
}

// Writes the datagram of fragment `index` to the front of `out` and returns its size. `out` must
// hold at least FragmentDatagramSize(sealed.size(), index) bytes (else std::invalid_argument).
std::size_t WriteFragmentDatagram(ByteView sealed, std::uint16_t packetNumber, std::size_t index,
                                  MutableByteView out);

// Writes only the 5-byte header of fragment `index` of a sealed packet of `sealedSize` bytes to the
// front of `out`, for a sender that sealed the packet in place behind it; returns the datagram's
// size. The same checks as WriteFragmentDatagram.
std::size_t WriteFragmentHeader(std::size_t sealedSize, std::uint16_t packetNumber, std::size_t index,
                                MutableByteView out);

// Writes the packet number into a data datagram written before (offset 1, big-endian): a sender
// that cut a packet into its datagrams before it took the number (several packets sealed at once,
// numbered afterwards in send order). `datagram` holds at least the 5-byte header.
inline void SetFragmentPacketNumber(MutableByteView datagram, std::uint16_t packetNumber) noexcept {
  datagram[1] = static_cast<std::uint8_t>(packetNumber >> 8);
  datagram[2] = static_cast<std::uint8_t>(packetNumber & 0xFF);
}

// All datagrams of one sealed packet, in index order.
std::vector<Bytes> FragmentSealedPacket(ByteView sealed, std::uint16_t packetNumber);

// Hands each datagram of one sealed packet, in index order, to sink(ByteView). The view points into
// a buffer on the stack that is reused for the next fragment: the sink copies what it keeps.
template <class Sink>
void ForEachFragment(ByteView sealed, std::uint16_t packetNumber, Sink&& sink) {
  std::uint8_t datagram[kMaxDataDatagramSize];
  const std::size_t count = FragmentCount(sealed.size());
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t size = WriteFragmentDatagram(sealed, packetNumber, index, datagram);
    sink(ByteView(datagram, size));
  }
}

// The header and fragment of a received data datagram; nothing when it is shorter than 5 bytes.
// `bytes` views into the datagram.
struct DataFragment {
  std::uint16_t packetNumber = 0;
  std::uint8_t index = 0;
  std::uint8_t count = 0;
  ByteView bytes;
};
std::optional<DataFragment> ParseDataFragment(ByteView datagram) noexcept;

}  // namespace Vellicor
