#include "linuxnet/ReceiveBatch.h"

#include <stdexcept>

namespace halvoro::linuxnet {

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t slotSize)
    : capacity_(capacity),
      slotSize_(slotSize),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * slotSize)),
      messages_(capacity),
      vectors_(capacity),
      senders_(capacity) {
  if (capacity == 0 || slotSize == 0) throw std::invalid_argument("a receive batch needs room for a datagram");
  kept_.reserve(capacity);
}

void ReceiveBatch::Prepare() noexcept {
  kept_.clear();
  for (std::size_t i = 0; i < capacity_; ++i) {
    vectors_[i] = {storage_.get() + i * slotSize_, slotSize_};
    msghdr& header = messages_[i].msg_hdr;
    header = {};
    header.msg_name = &senders_[i];
    header.msg_namelen = sizeof senders_[i];
    header.msg_iov = &vectors_[i];
    header.msg_iovlen = 1;
    messages_[i].msg_len = 0;
  }
}

}  // namespace halvoro::linuxnet
