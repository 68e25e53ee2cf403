// The cut of offloaded TUN reads: any bytes are either refused (nothing appended) or cut into
// packets no longer than the read, each TCP segment of a TCP/IPv4 super-packet with a valid IPv4
// header checksum and at most gso_size bytes of payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "fuzz/FuzzCheck.h"
#include "linuxnet/Checksum.h"
#include "linuxnet/TunOffload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvoro::linuxnet::kVirtioNetHeaderSize;
  // One packet already in the batch: a refused read leaves it as it was, an accepted one adds after it.
  constexpr std::uint8_t kEarlier[] = {0x45, 0, 0, 20};
  platform::PacketBatch packets;
  packets.Append(kEarlier);
  const bool cut = halvoro::linuxnet::SplitOffloadedRead(std::span(data, size), packets);
  FUZZ_CHECK(std::ranges::equal(packets[0], kEarlier), "the packet before the read changed");
  if (!cut) {
    FUZZ_CHECK(packets.Size() == 1, "a refused read appended packets");
    return 0;
  }
  FUZZ_CHECK(packets.Size() >= 2, "an accepted read appended nothing");
  const bool segmented = (data[1] & 0x7F) == 1;
  std::uint16_t gsoSize = 0;
  std::memcpy(&gsoSize, data + 4, sizeof gsoSize);
  for (std::size_t i = 1; i < packets.Size(); ++i) {
    const std::span<const std::uint8_t> packet = std::as_const(packets)[i];
    FUZZ_CHECK(packet.size() <= size - kVirtioNetHeaderSize, std::to_string(packet.size()));
    if (!segmented) continue;
    const std::size_t ipLength = (packet[0] & 0x0Fu) * 4;
    const std::size_t tcpLength = (packet[ipLength + 12] >> 4) * 4u;
    FUZZ_CHECK(packet.size() <= ipLength + tcpLength + gsoSize, "a segment longer than gso_size allows");
    FUZZ_CHECK(halvoro::linuxnet::InternetChecksum(std::span(packet.data(), ipLength)) == 0, "IPv4 header checksum");
    FUZZ_CHECK(((packet[2] << 8) | packet[3]) == static_cast<int>(packet.size()), "IPv4 total length");
  }
  return 0;
}
