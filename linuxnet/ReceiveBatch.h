#pragma once
// The receive area of one recvmmsg call: room for `capacity` datagrams of up to `slotSize` bytes
// each, allocated once and reused for every read (Read, or UdpSocket::ReceiveMany). The storage is
// not zero-filled, so only the pages that datagrams actually touch become resident. Both the
// server's socket and the client's socket stand-in receive through it.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "linuxnet/Endpoint.h"

namespace halvoro::linuxnet {

struct ReceivedDatagram {
  std::span<const std::uint8_t> bytes;  // into the batch's storage, valid until its next read
  Endpoint from;
};

class ReceiveBatch {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;
  static constexpr std::size_t kDefaultSlotSize = 65536;  // any IPv4 UDP datagram fits

  explicit ReceiveBatch(std::size_t capacity = kDefaultCapacity, std::size_t slotSize = kDefaultSlotSize);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t slotSize() const noexcept { return slotSize_; }

  // The datagrams the last read kept, in arrival order.
  std::span<const ReceivedDatagram> datagrams() const noexcept { return kept_; }

  struct ReadResult {
    std::size_t taken = 0;  // datagrams taken off the socket, dropped ones included
    int error = 0;          // when none was taken: the errno (EAGAIN: none was waiting)
  };
  // One recvmmsg on `fd` (MSG_DONTWAIT), made again on EINTR. A datagram larger than a slot is
  // dropped. An error that reports an earlier send (IsEarlierDatagramError) is returned like any
  // other: the caller reads again.
  ReadResult Read(int fd) noexcept;

 private:
  // Points every message at its slot and sender address again (recvmmsg overwrites the lengths).
  void Prepare() noexcept;

  std::size_t capacity_;
  std::size_t slotSize_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> senders_;
  std::vector<ReceivedDatagram> kept_;
};

}  // namespace halvoro::linuxnet
