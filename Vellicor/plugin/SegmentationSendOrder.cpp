#include "Vellicor/plugin/SegmentationSendOrder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Vellicor/protocol/SegmentationOrder.h"

namespace Vellicor {

void OrderForSegmentation(platform::vpn::VpnPacketBufferList& datagrams) {
  if (datagrams.Size() < 4) return;  // two packets of two fragments at least, or nothing to gain
  // Kept per thread between calls (emptied after each): no allocation per batch.
  thread_local std::vector<std::shared_ptr<platform::vpn::VpnPacketBuffer>> buffers;
  thread_local std::vector<ByteView> views;
  thread_local std::vector<std::uint32_t> order;
  // Room first: once the buffers are out of the list nothing may fail until all are back (the
  // list keeps its own room when emptied, so appending them again takes none).
  const std::size_t count = datagrams.Size();
  buffers.reserve(count);
  views.reserve(count);
  order.reserve(count);
  while (datagrams.Size() > 0) {
    buffers.push_back(datagrams.RemoveAtBegin());
    const auto& bytes = buffers.back()->Buffer();
    views.emplace_back(bytes.data(), bytes.Length());
  }
  OrderForSegmentation(views, {}, order);
  for (const std::uint32_t i : order) datagrams.Append(std::move(buffers[i]));
  buffers.clear();
  views.clear();
}

}  // namespace Vellicor
