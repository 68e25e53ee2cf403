#include "linuxnet/ReceiveBatch.h"

#include <cerrno>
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

ReceiveBatch::ReadResult ReceiveBatch::Read(int fd) noexcept {
  Prepare();
  for (;;) {
    const int got = recvmmsg(fd, messages_.data(), static_cast<unsigned>(capacity_), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {0, errno};
    }
    if (got == 0) return {0, EAGAIN};
    for (int i = 0; i < got; ++i) {
      const mmsghdr& message = messages_[static_cast<std::size_t>(i)];
      if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;  // larger than a slot: dropped
      kept_.push_back(ReceivedDatagram{{storage_.get() + static_cast<std::size_t>(i) * slotSize_, message.msg_len},
                                       Endpoint::FromSockaddr(senders_[static_cast<std::size_t>(i)])});
    }
    return {static_cast<std::size_t>(got), 0};
  }
}

}  // namespace halvoro::linuxnet
