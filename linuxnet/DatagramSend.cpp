#include "linuxnet/DatagramSend.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvoro::linuxnet {
namespace {

constexpr std::size_t kMessagesPerCall = 64;
constexpr std::size_t kDatagramsPerCall = 1024;  // iovecs of one call, over all its messages

bool SameDestination(const sockaddr_in* a, const sockaddr_in* b) noexcept {
  if (a == nullptr || b == nullptr) return a == b;
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// How many datagrams from `first` on can go as one segmented message: the same destination, the
// size of the first for all but the last, the last no larger, within the kernel's limits and
// `room` (the iovecs left in this call).
std::size_t RunLength(const OutgoingDatagrams& datagrams, std::size_t first, std::size_t room) noexcept {
  const std::size_t segment = datagrams.Datagram(first).size();
  if (segment == 0) return 1;
  const sockaddr_in* to = datagrams.Destination(first);
  const std::size_t limit = std::min({SendSegmentation::kMaxSegments, room, datagrams.Count() - first});
  std::size_t bytes = segment;
  std::size_t length = 1;
  while (length < limit) {
    const std::size_t size = datagrams.Datagram(first + length).size();
    if (size == 0 || size > segment || bytes + size > SendSegmentation::kMaxSegmentedBytes) break;
    if (!SameDestination(to, datagrams.Destination(first + length))) break;
    bytes += size;
    ++length;
    if (size < segment) break;  // a shorter one ends the run
  }
  return length;
}

// Errors with which the kernel refuses the segmentation of a message rather than its datagrams.
bool RefusesSegmentation(int error) noexcept {
  return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

// The messages of one sendmmsg call, built from the datagrams at `next` on.
struct CallMessages {
  mmsghdr messages[kMessagesPerCall];
  iovec vectors[kDatagramsPerCall];
  std::size_t datagramsOf[kMessagesPerCall];  // how many datagrams each message carries
  alignas(cmsghdr) unsigned char controls[kMessagesPerCall][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t count = 0;

  void Build(const OutgoingDatagrams& datagrams, std::size_t next, bool segment) noexcept {
    const std::size_t total = datagrams.Count();
    std::size_t vector = 0;
    count = 0;
    while (next < total && count < kMessagesPerCall && vector < kDatagramsPerCall) {
      const std::size_t length = segment ? RunLength(datagrams, next, kDatagramsPerCall - vector) : 1;
      msghdr& header = messages[count].msg_hdr;
      header = {};
      messages[count].msg_len = 0;
      if (const sockaddr_in* to = datagrams.Destination(next)) {
        header.msg_name = const_cast<sockaddr_in*>(to);
        header.msg_namelen = sizeof(sockaddr_in);
      }
      header.msg_iov = &vectors[vector];
      header.msg_iovlen = length;
      for (std::size_t i = 0; i < length; ++i) {
        const auto datagram = datagrams.Datagram(next + i);
        vectors[vector + i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      }
      if (length > 1) {
        const std::uint16_t size = static_cast<std::uint16_t>(datagrams.Datagram(next).size());
        header.msg_control = controls[count];
        header.msg_controllen = sizeof controls[count];
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof size);
        std::memcpy(CMSG_DATA(control), &size, sizeof size);
      }
      datagramsOf[count] = length;
      vector += length;
      next += length;
      ++count;
    }
  }
};

}  // namespace

SendOutcome SendDatagrams(int fd, const OutgoingDatagrams& datagrams, const RefusalHandler& onRefusal,
                          SendSegmentation& segmentation) {
  CallMessages call;
  SendOutcome outcome;
  std::size_t next = 0;
  unsigned refusals = 0;  // of the datagram at `next`
  const std::size_t total = datagrams.Count();
  while (next < total) {
    call.Build(datagrams, next, segmentation.On());
    const int taken = ::sendmmsg(fd, call.messages, static_cast<unsigned>(call.count), MSG_NOSIGNAL);
    if (taken > 0) {  // possibly fewer than asked: the rest go in the next call
      for (int i = 0; i < taken; ++i) {
        outcome.bytes += call.messages[i].msg_len;
        outcome.sent += call.datagramsOf[i];
        next += call.datagramsOf[i];
      }
      refusals = 0;
      continue;
    }
    const int error = taken < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (call.datagramsOf[0] > 1 && RefusesSegmentation(error)) {
      segmentation.TurnOff();  // the same message goes again, as plain datagrams
      continue;
    }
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
