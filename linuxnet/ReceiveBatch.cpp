#include "linuxnet/ReceiveBatch.h"

#include <netinet/udp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace halvoro::linuxnet {
namespace {

std::uint8_t* MapStorage(std::size_t size) {
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(mapped);
}

// The segment size of a coalesced message (its UDP_GRO control message), 0 when it has none.
std::size_t SegmentSize(const msghdr& header) noexcept {
  for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    if (control->cmsg_len < CMSG_LEN(sizeof(int))) return 0;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(control), sizeof size);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

}  // namespace

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t slotSize)
    : capacity_(capacity),
      slotSize_(slotSize),
      storageSize_(capacity * slotSize),
      storage_(nullptr),
      messages_(capacity),
      vectors_(capacity),
      senders_(capacity),
      controls_(capacity) {
  if (capacity == 0 || slotSize == 0) throw std::invalid_argument("a receive batch needs room for a datagram");
  storage_ = MapStorage(storageSize_);
  kept_.reserve(capacity);
}

ReceiveBatch::~ReceiveBatch() { munmap(storage_, storageSize_); }

void ReceiveBatch::Prepare() noexcept {
  kept_.clear();
  for (std::size_t i = 0; i < capacity_; ++i) {
    vectors_[i] = {storage_ + i * slotSize_, slotSize_};
    msghdr& header = messages_[i].msg_hdr;
    header = {};
    header.msg_name = &senders_[i];
    header.msg_namelen = sizeof senders_[i];
    header.msg_iov = &vectors_[i];
    header.msg_iovlen = 1;
    header.msg_control = controls_[i].bytes;
    header.msg_controllen = sizeof controls_[i].bytes;
    messages_[i].msg_len = 0;
  }
}

void ReceiveBatch::Keep(std::size_t i, std::size_t length, std::size_t segment) {
  const std::uint8_t* slot = storage_ + i * slotSize_;
  const Endpoint from = Endpoint::FromSockaddr(senders_[i]);
  if (segment == 0 || segment >= length) {
    kept_.push_back(ReceivedDatagram{{slot, length}, from});
    return;
  }
  for (std::size_t offset = 0; offset < length; offset += segment) {
    kept_.push_back(ReceivedDatagram{{slot + offset, std::min(segment, length - offset)}, from});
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
    holdsPages_ = true;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const msghdr& header = messages_[i].msg_hdr;
      if ((header.msg_flags & MSG_TRUNC) != 0) continue;  // larger than a slot: dropped
      // Growing past the reserved room only happens for coalesced messages, once: the room stays.
      try {
        Keep(i, messages_[i].msg_len, SegmentSize(header));
      } catch (const std::bad_alloc&) {
        break;  // no room for more datagrams: the rest of this read is dropped
      }
    }
    return {static_cast<std::size_t>(got), 0};
  }
}

void ReceiveBatch::ReleaseStorage() noexcept {
  std::vector<ReceivedDatagram>().swap(kept_);  // grown by coalesced reads; grows again on demand
  if (!holdsPages_) return;
  madvise(storage_, storageSize_, MADV_DONTNEED);
  holdsPages_ = false;
}

}  // namespace halvoro::linuxnet
