#pragma once
// A stand-in server on a loopback UDP port whose answers a test scripts: for each datagram it
// receives, the script returns the datagrams to send back to the sender (none to drop it). It
// keeps the code and sender port of everything it received. One thread of its own, polled in
// short steps until the object is destroyed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

class ScriptedPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // `code`: the datagram's first byte; `nth`: how many datagrams with that code arrived so far,
  // this one included.
  using Script = std::function<std::vector<Bytes>(std::uint8_t code, int nth)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Datagrams received with `code`.
  int Received(std::uint8_t code) const;
  // Local ports of the senders of datagrams with `code`, in arrival order.
  std::vector<std::uint16_t> SenderPorts(std::uint8_t code) const;

 private:
  void Loop();

  const Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> received_;  // guarded by mutex_
  std::atomic<bool> quit_{false};
  std::thread thread_;  // started last
};

}  // namespace e2e
