#pragma once
// A channel backend in memory: the "system" is the test or demo that injects outgoing IP packets
// and collects the delivered ones. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/vpn/ChannelBackend.h"

namespace platform::vpn {

class MemoryChannelBackend final : public ChannelBackend {
 public:
  void Start(const ChannelStartParameters& parameters) override;
  bool ReadOutgoing(PacketBatch& batch, std::chrono::milliseconds timeout) override;
  void DeliverIncoming(std::span<const std::uint8_t> packet) override;
  void Close() override;

  // Queues one outgoing IP packet for the pump. Returns false (and drops it) once closed.
  bool InjectOutgoing(std::vector<std::uint8_t> packet);
  // The packets delivered so far, in order.
  std::vector<std::vector<std::uint8_t>> Delivered() const;
  // Waits until at least `count` packets have been delivered, at most `timeout`; true when they have.
  bool WaitForDelivered(std::size_t count, std::chrono::milliseconds timeout) const;
  std::optional<ChannelStartParameters> StartParameters() const;
  bool IsClosed() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::vector<std::vector<std::uint8_t>> delivered_;
  std::optional<ChannelStartParameters> started_;
  bool closed_ = false;
};

}  // namespace platform::vpn
