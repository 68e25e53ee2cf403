// Coalescing for the TUN device, checked by its round trip: the packets that one offloaded read
// stands for, coalesced again, are cut by the kernel's rules into exactly the same packets, in
// order; so are the same packets with the input's bytes (after the read) taken as one more packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "linuxnet/TunCoalesce.h"
#include "linuxnet/TunOffload.h"

namespace {

bool SameBatches(const platform::PacketBatch& a, const platform::PacketBatch& b) {
  if (a.Size() != b.Size()) return false;
  for (std::size_t i = 0; i < a.Size(); ++i) {
    if (!std::ranges::equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::PacketBatch packets;
  if (!halvoro::linuxnet::SplitOffloadedRead(std::span(data, size), packets)) packets.Clear();
  if (size > 0) packets.Append(std::span(data + size / 2, data + size));  // arbitrary bytes as a packet

  halvoro::linuxnet::TcpCoalescer coalescer;
  platform::PacketBatch seen;
  bool cut = true;
  std::vector<std::uint8_t> frame;
  const auto sink = [&](std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
    FUZZ_CHECK(packet.size() <= 65535, "a write longer than an IPv4 packet");
    frame.assign(header.begin(), header.end());
    frame.insert(frame.end(), packet.begin(), packet.end());
    cut = halvoro::linuxnet::SplitOffloadedRead(frame, seen) && cut;
  };
  for (std::size_t i = 0; i < packets.Size(); ++i) coalescer.Add(std::as_const(packets)[i], sink);
  coalescer.Flush(sink);
  FUZZ_CHECK(cut, "the kernel's cut refused a write");
  FUZZ_CHECK(SameBatches(seen, packets), "packets changed, lost or reordered");
  return 0;
}
