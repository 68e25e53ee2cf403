/*
 * Cuts a sealed packet into numbered datagrams and splits a received one back into header fields
 * and bytes. The header writer makes the checks and returns the datagram size, the datagram writer
 * adds the payload behind it, and the vector form repeats that for each index.
 */
#include "Vellicor/protocol/DataFragments.h"

#include <cstring>
#include <stdexcept>

#include "Vellicor/protocol/PacketCode.h"

namespace Vellicor {

void ThrowTooLargeToFragment() { throw std::invalid_argument("Sealed packet too large to fragment"); }

std::size_t WriteFragmentHeader(std::size_t sealedSize, std::uint16_t packetNumber, std::size_t index,
                                MutableByteView out) {
  // Throws above 255 fragments, so the index and count written below each fit their single byte.
  const std::size_t count = FragmentCount(sealedSize);
  if (index >= count) {
    throw std::invalid_argument("Fragment index beyond the fragment count");
  }
  const std::size_t size = FragmentDatagramSize(sealedSize, index);
  // The checks come before the first write, so a call that throws leaves the buffer untouched.
  if (out.size() < size) {
    throw std::invalid_argument("Buffer too small for the fragment datagram");
  }
  out[0] = static_cast<std::uint8_t>(PacketCode::Data);
  out[1] = static_cast<std::uint8_t>(packetNumber >> 8);
  out[2] = static_cast<std::uint8_t>(packetNumber & 0xFF);
  out[3] = static_cast<std::uint8_t>(index);
  out[4] = static_cast<std::uint8_t>(count);
  return size;
}

std::size_t WriteFragmentDatagram(ByteView sealed, std::uint16_t packetNumber, std::size_t index,
                                  MutableByteView out) {
  const std::size_t size = WriteFragmentHeader(sealed.size(), packetNumber, index, out);
  // An empty sealed packet still gives one datagram, header only, and there is nothing to copy.
  if (size > kDataHeaderSize) {
    // For 3000 sealed bytes, index 2 starts at offset 2600 and copies the last 400.
    std::memcpy(out.data() + kDataHeaderSize, sealed.data() + index * kMaxFragmentPayload, size - kDataHeaderSize);
  }
  return size;
}

std::vector<Bytes> FragmentSealedPacket(ByteView sealed, std::uint16_t packetNumber) {
  const std::size_t count = FragmentCount(sealed.size());
  std::vector<Bytes> datagrams;
  datagrams.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    Bytes& datagram = datagrams.emplace_back(FragmentDatagramSize(sealed.size(), index));
    WriteFragmentDatagram(sealed, packetNumber, index, datagram);
  }
  return datagrams;
}

// Only the length is checked; the index and count are handed on as received, for the caller to
// judge.
std::optional<DataFragment> ParseDataFragment(ByteView datagram) noexcept {
  if (datagram.size() < kDataHeaderSize) {
    return std::nullopt;
  }
  DataFragment fragment;
  fragment.packetNumber = static_cast<std::uint16_t>((datagram[1] << 8) | datagram[2]);
  fragment.index = datagram[3];
  fragment.count = datagram[4];
  fragment.bytes = datagram.subspan(kDataHeaderSize);
  return fragment;
}

}  // namespace Vellicor
