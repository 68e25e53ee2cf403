#pragma once
// The sends of a device reader on a thread of their own: the reader reads, translates and seals
// the next device read while the datagrams of the last one go out (each send runs the kernel's
// path of the datagram, most of the reader's time when it sent them itself). Batches go out in
// the order they were handed over, each in its own order, through the sockets of one shard.
//
// Flow: Send(out) takes the outcome's two send batches (main and direct socket) and gives it
// empty ones back, kept from earlier sends (their storage reused) -> OrderedHandOff (at most
// kQueued waiting; a full queue makes the reader wait) -> the stage's thread: the shard's
// SendMany for each, then the batches are kept for reuse.
// Without a thread (`threaded` false, or none could be had) Send sends at once, as before.
// One reader calls Send; Close (or the destructor) joins the stage's thread, dropping what waits.
#include <cstddef>
#include <mutex>
#include <vector>

#include "linuxnet/SendBatch.h"
#include "platform/foundation/OrderedHandOff.h"
#include "server/Outcome.h"

namespace halvoro::server {

class Shard;

class SendStage {
 public:
  static constexpr std::size_t kQueued = 1;

  SendStage(const Shard& sender, bool threaded);
  ~SendStage() { Close(); }
  SendStage(const SendStage&) = delete;
  SendStage& operator=(const SendStage&) = delete;

  void Send(Outcome& out);
  void Close() { handOff_.Close(); }

 private:
  struct Batches {
    linuxnet::SendBatch main, direct;
  };
  void SendAll(std::vector<Batches>& batches);

  const Shard& sender_;
  const bool threaded_;
  std::mutex spareMutex_;
  std::vector<Batches> spare_;  // sent and cleared, for the next Send
  platform::OrderedHandOff<Batches> handOff_;
};

}  // namespace halvoro::server
