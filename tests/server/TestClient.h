#pragma once
// A raw UDP client on a free loopback port, speaking the tunnel protocol by hand.
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "linuxnet/UdpSocket.h"

namespace halvoro::server::test {

struct Datagram {
  Vellicor::Bytes bytes;
  linuxnet::Endpoint from;
};

class TestClient {
 public:
  TestClient() : socket_(linuxnet::UdpSocket::Bind(linuxnet::Endpoint::Parse("127.0.0.1", 0))) {}

  linuxnet::Endpoint endpoint() const { return socket_.LocalEndpoint(); }

  void Send(std::uint16_t port, Vellicor::ByteView bytes) const {
    socket_.SendTo(linuxnet::Endpoint::Parse("127.0.0.1", port), bytes);
  }

  // The next datagram; nothing only if none came within the (generous) limit.
  std::optional<Datagram> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd fd{socket_.fd(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    const auto received = socket_.ReceiveFrom(buffer);
    if (!received) return std::nullopt;
    buffer.resize(received->size);
    return Datagram{std::move(buffer), received->from};
  }

 private:
  linuxnet::UdpSocket socket_;
};

// Waits for a condition that the server reaches asynchronously; the result, not the time, is checked.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace halvoro::server::test
