#pragma once
// The receive area of one recvmmsg call: room for `capacity` messages of up to `slotSize` bytes
// each, mapped once and reused for every read (Read, or UdpSocket::ReceiveMany). The storage is
// not zero-filled, so only the pages that datagrams actually touch become resident. Both the
// server's socket and the client's socket stand-in receive through it.
//
// On a socket with receive coalescing (EnableReceiveCoalescing, UDP_GRO) one message may carry a
// run of datagrams from one sender, all of the segment size that its UDP_GRO control message
// gives, the last possibly shorter; Read cuts it back into those datagrams, in order, so
// datagrams() always lists single datagrams. Such messages fill whole 64 KiB slots: an idle reader
// gives the pages back with ReleaseStorage.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  static constexpr std::size_t kDefaultSlotSize = 65536;  // any IPv4 UDP datagram fits, or a coalesced run
  // How long a reader goes without traffic before it gives the storage's pages back.
  static constexpr std::chrono::seconds kIdleRelease{1};

  explicit ReceiveBatch(std::size_t capacity = kDefaultCapacity, std::size_t slotSize = kDefaultSlotSize);
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t slotSize() const noexcept { return slotSize_; }

  // The datagrams the last read kept, in arrival order.
  std::span<const ReceivedDatagram> datagrams() const noexcept { return kept_; }

  struct ReadResult {
    std::size_t taken = 0;  // messages taken off the socket, dropped ones included
    int error = 0;          // when none was taken: the errno (EAGAIN: none was waiting)
  };
  // One recvmmsg on `fd` (MSG_DONTWAIT), made again on EINTR. A message larger than a slot is
  // dropped. An error that reports an earlier send (IsEarlierDatagramError) is returned like any
  // other: the caller reads again.
  ReadResult Read(int fd) noexcept;

  // Whether a read has written to the storage since it was last given back.
  bool HoldsPages() const noexcept { return holdsPages_; }
  // Gives the storage's pages back to the system (MADV_DONTNEED); the next read touches them anew.
  // Forgets the last read's datagrams.
  void ReleaseStorage() noexcept;

 private:
  // Points every message at its slot, sender address and control buffer again (recvmmsg
  // overwrites the lengths).
  void Prepare() noexcept;
  // Adds the datagrams of message `i` (`length` bytes, `segment` the coalesced segment size or 0).
  void Keep(std::size_t i, std::size_t length, std::size_t segment);

  // Room for the one control message a read asks for (UDP_GRO: an int).
  struct alignas(cmsghdr) Control {
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
  };

  std::size_t capacity_;
  std::size_t slotSize_;
  std::size_t storageSize_;
  std::uint8_t* storage_;  // mmap'd, page-aligned, so its pages can be given back exactly
  bool holdsPages_ = false;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> senders_;
  std::vector<Control> controls_;
  std::vector<ReceivedDatagram> kept_;
};

}  // namespace halvoro::linuxnet
