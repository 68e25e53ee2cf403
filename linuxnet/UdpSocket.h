#pragma once
// A non-blocking IPv4 UDP socket (POSIX), closed when the object goes: the forwarding server's.
// Its buffer sizing, the errors that report an earlier datagram, the batched receive
// (ReceiveBatch) and the batched send (DatagramSend.h) are the ones the client's socket stand-in
// uses too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "linuxnet/Endpoint.h"
#include "linuxnet/ReceiveBatch.h"
#include "linuxnet/SendBatch.h"

namespace halvoro::linuxnet {

// Errors that an ICMP message about an earlier datagram leaves on a UDP socket (port or host
// unreachable, ...). They say nothing about the datagram at hand: UDP promises no delivery, so a
// receiver reads on and a sender sends the next one.
bool IsEarlierDatagramError(int error) noexcept;

// Room for bursts on a UDP socket (4 MiB each way): a batch of outgoing packets leaves as up to
// 128 datagrams at once, and a peer's TCP window arrives the same way; the kernel's default
// (about 208 KiB) drops such bursts (UdpRcvbufErrors), which TCP inside a tunnel reads as
// congestion. The forced forms pass the system's limits where allowed (root, CAP_NET_ADMIN);
// otherwise the plain ones are capped at those limits. A socket that keeps its defaults still
// works, only slower.
void EnlargeSocketBuffers(int fd) noexcept;

// Asks the kernel to hand runs of datagrams from one sender to a read as one message (UDP_GRO);
// ReceiveBatch cuts such a message back into its datagrams. False where the kernel does not offer
// it: the socket then receives one datagram per message, as before. A socket with it on must be
// read through ReceiveBatch only (a plain recvfrom would see the joined datagrams as one).
bool EnableReceiveCoalescing(int fd) noexcept;

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to the endpoint (port 0: a free port); throws std::system_error on failure. With
  // `reusePort` (SO_REUSEPORT), further sockets of the same user may bind the same endpoint and
  // the kernel spreads the datagrams over them (ReusePortSteering.h says how).
  static UdpSocket Bind(const Endpoint& local, bool reusePort = false);

  int fd() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  Endpoint LocalEndpoint() const;

  // One datagram; false when the kernel did not take it (buffer full, unreachable, ...).
  bool SendTo(const Endpoint& to, std::span<const std::uint8_t> datagram) const noexcept;
  // Every datagram of the batch, in order, with sendmmsg and segmentation offload
  // (SendDatagrams). When the kernel takes only some of a call's datagrams the rest go in the next
  // call; a datagram it refuses (buffer full, too large, ...) is dropped, as SendTo drops it, and
  // the ones after it still go. Returns how many the kernel took; a closed socket takes none.
  std::size_t SendMany(const SendBatch& batch) const noexcept;
  // Whether SendMany asks for segmentation offload (tests turn it off to send plain datagrams).
  SendSegmentation& Segmentation() const noexcept { return segmentation_; }

  struct Received {
    std::size_t size;
    Endpoint from;
  };
  // Next waiting datagram, or nothing when none is waiting. A datagram larger than the buffer is
  // dropped, and so are the errors that earlier sends' ICMP messages leave; the next one is read.
  std::optional<Received> ReceiveFrom(std::span<std::uint8_t> buffer) const noexcept;
  // The waiting messages, up to the batch's capacity, with one recvmmsg call (MSG_DONTWAIT), under
  // ReceiveFrom's rules: a message larger than a slot is dropped, the errors of earlier sends are
  // passed over. Returns how many messages were taken off the socket, dropped ones included (0:
  // none was waiting, or the socket failed); batch.datagrams() holds the datagrams kept, in order
  // (with receive coalescing on, a message may carry several).
  std::size_t ReceiveMany(ReceiveBatch& batch) const noexcept;

  void Close() noexcept;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  mutable SendSegmentation segmentation_;
};

}  // namespace halvoro::linuxnet
