#include "linuxnet/UdpSocket.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace halvoro::linuxnet {

bool IsEarlierDatagramError(int error) noexcept {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
         error == ENETDOWN || error == ECONNRESET;
}

void EnlargeSocketBuffers(int fd) noexcept {
  constexpr int kSize = 4 * 1024 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSize, sizeof kSize) != 0) {
    [[maybe_unused]] const int plain = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSize, sizeof kSize) != 0) {
    [[maybe_unused]] const int plain = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSize, sizeof kSize);
  }
}

bool EnableReceiveCoalescing(int fd) noexcept {
  const int on = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

UdpSocket::~UdpSocket() { Close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), segmentation_(other.segmentation_.On()) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    segmentation_.Set(other.segmentation_.On());
  }
  return *this;
}

UdpSocket UdpSocket::Bind(const Endpoint& local, bool reusePort) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "socket");
  }
  UdpSocket result(fd);
  EnlargeSocketBuffers(fd);  // bursts of many clients' datagrams
  const int on = 1;
  if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    throw std::system_error(errno, std::generic_category(), "SO_REUSEPORT");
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
      if (IsEarlierDatagramError(errno)) continue;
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
  return SendDatagrams(fd_, batch, DropRefused, segmentation_).sent;
}

std::size_t UdpSocket::ReceiveMany(ReceiveBatch& batch) const noexcept {
  for (;;) {  // a closed socket's read fails (EBADF) and leaves the batch empty
    const ReceiveBatch::ReadResult result = batch.Read(fd_);
    if (result.error != 0 && IsEarlierDatagramError(result.error)) continue;
    return result.taken;  // 0: none was waiting, or the socket failed
  }
}

void UdpSocket::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace halvoro::linuxnet
