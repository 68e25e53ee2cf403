#pragma once
// Hands a channel's decapsulated IP packets to its backend on a thread of their own, in the order
// they were handed in: the socket's reader thread receives and decapsulates the next datagrams
// while this thread writes the last ones to the system (for a TUN device that write runs the
// kernel's whole receive path of the packet, the inner TCP's included).
//
// Flow: reader: Deliver(packet)... EndBurst() -> one queue (a mutex, at most kMaxQueued packets;
// a full queue makes the reader wait, as a slow write did before) -> delivery thread: takes
// everything queued at once -> backend.DeliverIncoming for each packet, in order ->
// backend.FlushIncoming at the end of a burst when nothing is queued behind it (a burst followed
// at once by the next one is flushed with that one: larger writes, never a packet held while the
// queue is empty). One thread takes the packets off the queue, so they reach the backend in the
// order they came in, and no packet passes another.
//
// The thread starts with the first packet and ends at Close (queued packets are dropped then:
// the backend is closed too). Deliver and EndBurst from one thread at a time; Close from any.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vpn/ChannelBackend.h"
#include "platform/vpn/VpnPacketBuffer.h"

namespace platform::vpn {

class IncomingDelivery {
 public:
  // Packets that may wait for the delivery thread: as many as a channel's buffer pool keeps, so
  // a queue that fills does not make the pool allocate.
  static constexpr std::size_t kMaxQueued = 256;
  // The reader wakes a sleeping delivery thread once this many packets wait, or at a burst's end.
  static constexpr std::size_t kWakeAfter = 16;

  explicit IncomingDelivery(std::shared_ptr<ChannelBackend> backend);
  ~IncomingDelivery();
  IncomingDelivery(const IncomingDelivery&) = delete;
  IncomingDelivery& operator=(const IncomingDelivery&) = delete;

  // Queues one packet. False when closed (the packet is dropped).
  bool Deliver(std::shared_ptr<VpnPacketBuffer> packet);
  // The socket's burst ended: what was queued is flushed once written.
  void EndBurst();
  // Ends the delivery thread (joined unless called on it) and drops what is queued. Idempotent.
  void Close();

 private:
  void Run();
  void WakeLocked(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<ChannelBackend> backend_;

  std::mutex mutex_;
  std::condition_variable work_;   // packets or a burst's end queued, or closed
  std::condition_variable space_;  // the queue has room again, or closed
  // A null entry marks the end of a burst.
  std::vector<std::shared_ptr<VpnPacketBuffer>> queue_;
  std::size_t queuedPackets_ = 0;
  bool sleeping_ = false;  // the delivery thread waits for work
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace platform::vpn
