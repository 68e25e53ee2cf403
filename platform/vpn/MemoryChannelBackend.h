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
  // How the channel runs its traffic: the system calls on the pump's and the socket reader's
  // threads (the default), or, as for a TUN device, pipelined on threads of their own.
  enum class Calls { Inline, Pipelined };
  explicit MemoryChannelBackend(Calls calls = Calls::Inline) : calls_(calls) {}

  void Start(const ChannelStartParameters& parameters) override;
  bool ReadOutgoing(PacketBatch& batch, std::chrono::milliseconds timeout) override;
  void DeliverIncoming(std::span<const std::uint8_t> packet) override;
  void FlushIncoming() override;
  bool Pipelined() const override { return calls_ == Calls::Pipelined; }
  void Close() override;

  // Queues one outgoing IP packet for the pump. Returns false (and drops it) once closed.
  bool InjectOutgoing(std::vector<std::uint8_t> packet);
  // The packets delivered so far, in order.
  std::vector<std::vector<std::uint8_t>> Delivered() const;
  // Waits until at least `count` packets have been delivered, at most `timeout`; true when they have.
  bool WaitForDelivered(std::size_t count, std::chrono::milliseconds timeout) const;
  // For each FlushIncoming so far, how many packets had been delivered before it.
  std::vector<std::size_t> Flushes() const;
  std::optional<ChannelStartParameters> StartParameters() const;
  bool IsClosed() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  const Calls calls_;
  std::vector<std::vector<std::uint8_t>> delivered_;
  std::vector<std::size_t> flushes_;
  std::optional<ChannelStartParameters> started_;
  bool closed_ = false;
};

}  // namespace platform::vpn
