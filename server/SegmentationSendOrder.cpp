#include "server/SegmentationSendOrder.h"

#include <cstdint>
#include <vector>

#include "Vellicor/protocol/SegmentationOrder.h"

namespace halvoro::server {

void OrderForSegmentation(linuxnet::SendBatch& batch) {
  if (batch.size() < 4) return;  // two packets of two fragments at least, or nothing to gain
  // Kept per thread between batches: no allocation once they have grown.
  thread_local std::vector<Vellicor::ByteView> views;
  thread_local std::vector<std::uint64_t> destinations;
  thread_local std::vector<std::uint32_t> order;
  views.clear();
  destinations.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    views.push_back(batch.Datagram(i));
    const sockaddr_in* to = batch.Destination(i);
    destinations.push_back(std::uint64_t{to->sin_addr.s_addr} << 16 | to->sin_port);
  }
  Vellicor::OrderForSegmentation(views, destinations, order);
  batch.Reorder(order);
}

}  // namespace halvoro::server
