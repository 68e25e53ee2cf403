#pragma once
// Sending a run of UDP datagrams with as few system calls as the kernel allows (sendmmsg, up to 64
// per call), for the server's socket (a destination per datagram) and the client's socket
// stand-in (a connected socket). The kernel may take fewer than asked: the rest go in the next
// call. When it refuses the first datagram of a call, the caller's RefusalHandler says whether to
// send it again, drop it (the ones after it still go) or stop; EINTR always sends again.
#include <netinet/in.h>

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

enum class Refusal { SendAgain, Drop, Stop };
// `error`: the errno of the refusal; `index`: the refused datagram; `refusals`: how often that
// datagram was refused before (0 the first time).
using RefusalHandler = std::function<Refusal(int error, std::size_t index, unsigned refusals)>;

struct SendOutcome {
  std::size_t sent = 0;     // datagrams the kernel took
  std::uint64_t bytes = 0;  // their bytes
  int error = 0;            // the errno that the handler stopped on, 0 otherwise
  std::size_t stoppedAt = 0;
};

SendOutcome SendDatagrams(int fd, const OutgoingDatagrams& datagrams, const RefusalHandler& onRefusal);

// Every refusal drops the datagram: the server's rule (UDP promises no delivery; a full buffer
// or an unreachable client must not stop the others' datagrams).
Refusal DropRefused(int error, std::size_t index, unsigned refusals) noexcept;

}  // namespace halvoro::linuxnet
