#include "linuxnet/UdpSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace halvoro::linuxnet {

namespace {

// Errors a receive reports for an earlier send (its ICMP answer), not for the datagram at hand.
bool IsEarlierSendError(int error) { return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH; }

}  // namespace

UdpSocket::~UdpSocket() { Close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket UdpSocket::Bind(const Endpoint& local) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  UdpSocket result(fd);
  // Room for bursts of many clients' datagrams (the default of about 208 KiB drops them); the
  // forced forms pass the system's limits when the server runs as root, the plain ones are capped.
  const int size = 4 * 1024 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  const sockaddr_in address = local.ToSockaddr();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + local.ToString());
  }
  return result;
}

Endpoint UdpSocket::LocalEndpoint() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  return Endpoint::FromSockaddr(address);
}

bool UdpSocket::SendTo(const Endpoint& to, std::span<const std::uint8_t> datagram) const noexcept {
  const sockaddr_in address = to.ToSockaddr();
  const ssize_t sent = sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return sent == static_cast<ssize_t>(datagram.size());
}

std::optional<UdpSocket::Received> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buffer) const noexcept {
  for (;;) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const ssize_t size = recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&address), &length);
    if (size < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: nothing waiting. ECONNREFUSED and the like report an earlier send's ICMP error;
      // the datagram that matters is the next one.
      if (IsEarlierSendError(errno)) continue;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(size) > buffer.size()) {
      continue;  // larger than any datagram of the protocol: dropped
    }
    return Received{static_cast<std::size_t>(size), Endpoint::FromSockaddr(address)};
  }
}

std::size_t UdpSocket::SendMany(const SendBatch& batch) const noexcept {
  if (fd_ < 0) return 0;
  constexpr std::size_t kPerCall = 64;
  mmsghdr messages[kPerCall];
  iovec vectors[kPerCall];
  std::size_t next = 0;
  std::size_t sent = 0;
  while (next < batch.size()) {
    const std::size_t count = std::min(kPerCall, batch.size() - next);
    for (std::size_t i = 0; i < count; ++i) {
      const auto datagram = batch.Datagram(next + i);
      vectors[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&batch.Destination(next + i));
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int taken = sendmmsg(fd_, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (taken > 0) {  // possibly fewer than asked: the rest go in the next call
      next += static_cast<std::size_t>(taken);
      sent += static_cast<std::size_t>(taken);
      continue;
    }
    if (taken < 0 && errno == EINTR) continue;
    // The first datagram of this call was refused (EAGAIN, ENOBUFS, EMSGSIZE, ...): dropped.
    ++next;
  }
  return sent;
}

std::size_t UdpSocket::ReceiveMany(ReceiveBatch& batch) const noexcept {
  batch.Prepare();
  if (fd_ < 0) return 0;
  for (;;) {
    const int got = recvmmsg(fd_, batch.messages_.data(), static_cast<unsigned>(batch.capacity_), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR || IsEarlierSendError(errno)) continue;
      return 0;  // EAGAIN: nothing waiting
    }
    for (int i = 0; i < got; ++i) {
      const mmsghdr& message = batch.messages_[static_cast<std::size_t>(i)];
      if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;  // larger than a slot: dropped
      batch.kept_.push_back(ReceivedDatagram{
          {batch.storage_.get() + static_cast<std::size_t>(i) * batch.slotSize_, message.msg_len},
          Endpoint::FromSockaddr(batch.senders_[static_cast<std::size_t>(i)])});
    }
    return static_cast<std::size_t>(got);
  }
}

void UdpSocket::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace halvoro::linuxnet
