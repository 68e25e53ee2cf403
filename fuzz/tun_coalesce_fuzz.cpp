// Coalescing for the TUN device, checked by its round trip: the packets that one offloaded read
// stands for, coalesced again, are cut by the kernel's rules into exactly the same packets, in
// order; so are the same packets with the input's bytes (after the read) taken as one more packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/linux/TunCoalesce.h"
#include "platform/linux/TunOffload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Packet = std::vector<std::uint8_t>;
  std::vector<Packet> packets;
  if (!platform::linuxnet::SplitOffloadedRead(std::span(data, size), packets)) packets.clear();
  if (size > 0) packets.emplace_back(data + size / 2, data + size);  // arbitrary bytes as a packet

  platform::linuxnet::TcpCoalescer coalescer;
  std::vector<Packet> seen;
  bool cut = true;
  const auto sink = [&](std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
    FUZZ_CHECK(packet.size() <= 65535, "a write longer than an IPv4 packet");
    Packet frame(header.begin(), header.end());
    frame.insert(frame.end(), packet.begin(), packet.end());
    cut = platform::linuxnet::SplitOffloadedRead(frame, seen) && cut;
  };
  for (const Packet& packet : packets) coalescer.Add(packet, sink);
  coalescer.Flush(sink);
  FUZZ_CHECK(cut, "the kernel's cut refused a write");
  FUZZ_CHECK(seen == packets, "packets changed, lost or reordered");
  return 0;
}
