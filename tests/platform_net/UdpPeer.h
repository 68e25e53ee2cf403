#pragma once
// Test helpers for socket suites: a plain POSIX UDP endpoint on loopback, and an inbox that
// message-received handlers fill. Waits have a generous safety limit so a fault fails the test
// instead of hanging it; no test asserts on how long anything takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Text.h"
#include "platform/net/DatagramSocket.h"

namespace nettest {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::chrono::seconds kPatience{10};

class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    timeval timeout{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::u16string PortText() const { return platform::FromUtf8(std::to_string(port_)); }

  void SendTo(std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next datagram, or nothing after kPatience.
  std::optional<Bytes> Receive() const {
    Bytes buffer(65536);
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Received {
  Bytes bytes;
  std::u16string address;
  std::u16string port;
  std::thread::id thread;
  const platform::net::DatagramSocket* sender = nullptr;
};

class Inbox {
 public:
  // A handler that reads the whole datagram and records it with its sender.
  platform::net::MessageReceivedHandler Handler() {
    return [this](const std::shared_ptr<platform::net::DatagramSocket>& sender,
                  const platform::net::DatagramSocketMessageReceivedEventArgs& args) { Record(sender, args); };
  }

  void Record(const std::shared_ptr<platform::net::DatagramSocket>& sender,
              const platform::net::DatagramSocketMessageReceivedEventArgs& args) {
    auto reader = args.GetDataReader();
    Received r;
    r.bytes.resize(reader.UnconsumedBufferLength());
    reader.ReadBytes(r.bytes);
    r.address = args.RemoteAddress().DisplayName();
    r.port = args.RemotePort();
    r.thread = std::this_thread::get_id();
    r.sender = sender.get();
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
    changed_.notify_all();
  }

  // True once at least `count` datagrams have arrived; false after kPatience.
  bool WaitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return received_.size() >= count; });
  }

  // True once a datagram with exactly these bytes has arrived; false after kPatience.
  bool WaitForPayload(const Bytes& bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& r : received_) {
        if (r.bytes == bytes) return true;
      }
      return false;
    });
  }

  std::vector<Received> Snapshot() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::vector<Bytes> Payloads() const {
    std::vector<Bytes> out;
    for (const auto& r : Snapshot()) out.push_back(r.bytes);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

}  // namespace nettest
