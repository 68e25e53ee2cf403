#pragma once
// A non-blocking IPv4 UDP socket (POSIX), closed when the object goes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tools/halvoro-server/Endpoint.h"

namespace halvoro::server {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to the endpoint (port 0: a free port); throws std::system_error on failure.
  static UdpSocket Bind(const Endpoint& local);

  int fd() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  Endpoint LocalEndpoint() const;

  // One datagram; false when the kernel did not take it (buffer full, unreachable, ...).
  bool SendTo(const Endpoint& to, std::span<const std::uint8_t> datagram) const noexcept;

  struct Received {
    std::size_t size;
    Endpoint from;
  };
  // Next waiting datagram, or nothing when none is waiting.
  std::optional<Received> ReceiveFrom(std::span<std::uint8_t> buffer) const noexcept;

  void Close() noexcept;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace halvoro::server
