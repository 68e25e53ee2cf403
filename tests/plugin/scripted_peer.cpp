/*
 * Binds a UDP socket to a loopback port the system picks, then serves it on a thread until the
 * destructor stops it. Each datagram is recorded under the mutex before the script is asked for
 * answers, so a test that sees an answer also finds its request counted.
 */
#include "tests/plugin/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace e2e {

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("scripted peer: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    // The destructor does not run when a constructor throws, so the socket is closed by hand
    // first.
    throw std::runtime_error("scripted peer: cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

ScriptedPeer::~ScriptedPeer() {
  quit_.store(true);
  // Joining before the close keeps the loop from using a closed descriptor; it notices quit_ after
  // at most one 20 ms poll.
  thread_.join();
  ::close(fd_);
}

int ScriptedPeer::Received(std::uint8_t code) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [c, port] : received_) n += c == code ? 1 : 0;
  return n;
}

std::vector<std::uint16_t> ScriptedPeer::SenderPorts(std::uint8_t code) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> ports;
  for (const auto& [c, port] : received_) {
    if (c == code) ports.push_back(port);
  }
  return ports;
}

void ScriptedPeer::Loop() {
  std::uint8_t datagram[2048];
  while (!quit_.load()) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t size = ::recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // An empty datagram has no code byte, so it is neither recorded nor answered.
    if (size <= 0) continue;
    const std::uint8_t code = datagram[0];
    int nth = 0;
    {
      std::lock_guard lock(mutex_);
      received_.emplace_back(code, ntohs(from.sin_port));
      // Counted per code: arrivals 4, 4, 1 give nth 1, 2, 1.
      for (const auto& [c, port] : received_) nth += c == code ? 1 : 0;
    }
    // The script runs with the mutex released, so it may call Received() without deadlocking.
    for (const Bytes& answer : script_(code, nth)) {
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

}  // namespace e2e
