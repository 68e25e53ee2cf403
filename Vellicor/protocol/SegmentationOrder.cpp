#include "Vellicor/protocol/SegmentationOrder.h"

#include <cstddef>

#include "Vellicor/protocol/PacketCode.h"
#include "Vellicor/protocol/ProtocolConstants.h"

namespace Vellicor {
namespace {

class Batch {
 public:
  Batch(std::span<const ByteView> datagrams, std::span<const std::uint64_t> destinations)
      : datagrams_(datagrams), destinations_(destinations) {}

  std::size_t size() const noexcept { return datagrams_.size(); }

  // The fragment count of the packet whose fragment 0 is datagram `first`, when the datagrams
  // from there on are that whole packet in index order, to one destination; 0 otherwise.
  std::size_t PacketAt(std::size_t first) const noexcept {
    const ByteView head = datagrams_[first];
    if (!IsData(head) || head[3] != 0 || head[4] == 0) return 0;
    const std::size_t count = head[4];
    if (count > size() - first) return 0;
    for (std::size_t index = 1; index < count; ++index) {
      const ByteView fragment = datagrams_[first + index];
      if (!IsData(fragment) || fragment[1] != head[1] || fragment[2] != head[2] || fragment[3] != index ||
          fragment[4] != count || !SameDestination(first, first + index)) {
        return 0;
      }
    }
    return count;
  }

  // Whether the packet at `other` has the same fragment sizes and destination as the one at
  // `first`, both of `count` fragments.
  bool SameShape(std::size_t first, std::size_t other, std::size_t count) const noexcept {
    if (!SameDestination(first, other)) return false;
    for (std::size_t index = 0; index < count; ++index) {
      if (datagrams_[first + index].size() != datagrams_[other + index].size()) return false;
    }
    return true;
  }

 private:
  static bool IsData(ByteView datagram) noexcept {
    return datagram.size() >= kDataHeaderSize && datagram[0] == static_cast<std::uint8_t>(PacketCode::Data);
  }
  bool SameDestination(std::size_t a, std::size_t b) const noexcept {
    return destinations_.empty() || destinations_[a] == destinations_[b];
  }

  std::span<const ByteView> datagrams_;
  std::span<const std::uint64_t> destinations_;
};

}  // namespace

void OrderForSegmentation(std::span<const ByteView> datagrams, std::span<const std::uint64_t> destinations,
                          std::vector<std::uint32_t>& order) {
  order.clear();
  const Batch batch(datagrams, destinations);
  std::size_t next = 0;
  while (next < batch.size()) {
    const std::size_t count = batch.PacketAt(next);
    if (count <= 1) {  // not the start of a packet, or a packet of one datagram: in place
      order.push_back(static_cast<std::uint32_t>(next++));
      continue;
    }
    std::size_t packets = 1;
    while (next + packets * count < batch.size()) {
      const std::size_t candidate = next + packets * count;
      if (batch.PacketAt(candidate) != count || !batch.SameShape(next, candidate, count)) break;
      ++packets;
    }
    for (std::size_t index = 0; index < count; ++index) {
      for (std::size_t packet = 0; packet < packets; ++packet) {
        order.push_back(static_cast<std::uint32_t>(next + packet * count + index));
      }
    }
    next += packets * count;
  }
}

}  // namespace Vellicor
