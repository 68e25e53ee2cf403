#include "linuxnet/DatagramSend.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace halvoro::linuxnet {

SendOutcome SendDatagrams(int fd, const OutgoingDatagrams& datagrams, const RefusalHandler& onRefusal) {
  constexpr std::size_t kPerCall = 64;
  mmsghdr messages[kPerCall];
  iovec vectors[kPerCall];
  SendOutcome outcome;
  std::size_t next = 0;
  unsigned refusals = 0;  // of the datagram at `next`
  const std::size_t total = datagrams.Count();
  while (next < total) {
    const std::size_t count = std::min(kPerCall, total - next);
    for (std::size_t i = 0; i < count; ++i) {
      const auto datagram = datagrams.Datagram(next + i);
      vectors[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      messages[i] = {};
      if (const sockaddr_in* to = datagrams.Destination(next + i)) {
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int taken = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (taken > 0) {  // possibly fewer than asked: the rest go in the next call
      for (int i = 0; i < taken; ++i) outcome.bytes += messages[i].msg_len;
      outcome.sent += static_cast<std::size_t>(taken);
      next += static_cast<std::size_t>(taken);
      refusals = 0;
      continue;
    }
    const int error = taken < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    switch (onRefusal(error, next, refusals)) {
      case Refusal::SendAgain:
        ++refusals;
        break;
      case Refusal::Drop:
        ++next;
        refusals = 0;
        break;
      case Refusal::Stop:
        outcome.error = error;
        outcome.stoppedAt = next;
        return outcome;
    }
  }
  return outcome;
}

Refusal DropRefused(int, std::size_t, unsigned) noexcept { return Refusal::Drop; }

}  // namespace halvoro::linuxnet
