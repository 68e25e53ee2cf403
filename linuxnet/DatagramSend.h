#pragma once
// Sending a run of UDP datagrams with as few system calls as the kernel allows (sendmmsg, up to 64
// messages per call), for the server's socket (a destination per datagram) and the client's socket
// stand-in (a connected socket). The kernel may take fewer than asked: the rest go in the next
// call. When it refuses the first message of a call, the caller's RefusalHandler says whether to
// send its first datagram again, drop it (the ones after it still go) or stop; EINTR always sends
// again.
//
// Segmentation offload (UDP_SEGMENT): consecutive datagrams to one destination where all but the
// last have the same size and the last is no larger go to the kernel as one message that it cuts
// into those datagrams (at most kMaxSegments of them, kMaxSegmentedBytes in all), so a run costs
// one pass through the socket layer instead of one per datagram. What reaches the wire is the same
// datagrams in the same order. Where the kernel refuses a segmented message (EINVAL, EIO,
// ENOPROTOOPT, EOPNOTSUPP: no UDP_SEGMENT, a device without checksum offload, a route's MTU below
// the segment), that message is sent again as plain datagrams and the socket's SendSegmentation
// is turned off for good.
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace halvoro::linuxnet {

// The datagrams to send, in order; Destination nullptr: the connected peer.
class OutgoingDatagrams {
 public:
  virtual ~OutgoingDatagrams() = default;
  virtual std::size_t Count() const noexcept = 0;
  virtual std::span<const std::uint8_t> Datagram(std::size_t i) const noexcept = 0;
  virtual const sockaddr_in* Destination(std::size_t i) const noexcept = 0;
};

// Datagrams for the connected peer of the socket.
class ConnectedDatagrams final : public OutgoingDatagrams {
 public:
  explicit ConnectedDatagrams(std::span<const std::span<const std::uint8_t>> datagrams) : datagrams_(datagrams) {}
  std::size_t Count() const noexcept override { return datagrams_.size(); }
  std::span<const std::uint8_t> Datagram(std::size_t i) const noexcept override { return datagrams_[i]; }
  const sockaddr_in* Destination(std::size_t) const noexcept override { return nullptr; }

 private:
  std::span<const std::span<const std::uint8_t>> datagrams_;
};

// Whether the sends of one socket may ask for segmentation offload: on until the kernel refuses a
// segmented message on that socket (or a test turns it off), then off for good. Every thread that
// sends on the socket shares it.
class SendSegmentation {
 public:
  static constexpr std::size_t kMaxSegments = 64;          // the kernel's UDP_MAX_SEGMENTS
  static constexpr std::size_t kMaxSegmentedBytes = 65507;  // one IPv4 UDP datagram's payload

  explicit SendSegmentation(bool on = true) noexcept : on_(on) {}
  bool On() const noexcept { return on_.load(std::memory_order_relaxed); }
  void TurnOff() noexcept { on_.store(false, std::memory_order_relaxed); }
  void Set(bool on) noexcept { on_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_;
};

enum class Refusal { SendAgain, Drop, Stop };
// `error`: the errno of the refusal; `index`: the refused datagram (the first of the refused
// message); `refusals`: how often that datagram was refused before (0 the first time).
using RefusalHandler = std::function<Refusal(int error, std::size_t index, unsigned refusals)>;

struct SendOutcome {
  std::size_t sent = 0;     // datagrams the kernel took
  std::uint64_t bytes = 0;  // their bytes
  int error = 0;            // the errno that the handler stopped on, 0 otherwise
  std::size_t stoppedAt = 0;
};

// With segmentation offload while `segmentation` is on.
SendOutcome SendDatagrams(int fd, const OutgoingDatagrams& datagrams, const RefusalHandler& onRefusal,
                          SendSegmentation& segmentation);

// Every refusal drops the datagram: the server's rule (UDP promises no delivery; a full buffer
// or an unreachable client must not stop the others' datagrams).
Refusal DropRefused(int error, std::size_t index, unsigned refusals) noexcept;

}  // namespace halvoro::linuxnet
