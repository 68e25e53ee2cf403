#pragma once
// Datagrams queued for one socket and sent together (UdpSocket::SendMany: sendmmsg, in order),
// each to a destination of its own.
// Their bytes are copied in, or written straight into the batch with Append; Clear keeps the
// storage for the next batch, so a thread that reuses its batch allocates only while it grows.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "linuxnet/DatagramSend.h"
#include "linuxnet/Endpoint.h"

namespace halvoro::linuxnet {

class SendBatch final : public OutgoingDatagrams {
 public:
  SendBatch() = default;
  // A moved-from batch is empty with no storage, ready to be filled again.
  SendBatch(SendBatch&& other) noexcept { *this = std::move(other); }
  SendBatch& operator=(SendBatch&& other) noexcept;

  void Add(const Endpoint& to, std::span<const std::uint8_t> datagram);
  // Room for a datagram of `size` bytes to `to`, which the caller fills at once: the view is valid
  // until the next Add or Append.
  std::span<std::uint8_t> Append(const Endpoint& to, std::size_t size);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void Clear() noexcept;
  // Puts the datagrams in the order `order` gives (a permutation of 0 .. size() - 1: the datagram
  // that goes i-th is the one at order[i]); their bytes stay where they are.
  void Reorder(std::span<const std::uint32_t> order);

  std::size_t Count() const noexcept override { return entries_.size(); }
  std::span<const std::uint8_t> Datagram(std::size_t i) const noexcept override {
    return {bytes_.get() + entries_[i].offset, entries_[i].size};
  }
  const sockaddr_in* Destination(std::size_t i) const noexcept override { return &entries_[i].to; }

 private:
  struct Entry {
    sockaddr_in to;
    std::size_t offset;
    std::size_t size;
  };
  // Not zero-filled: every byte handed out is written by the caller before it is sent.
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Entry> entries_;
  std::vector<Entry> reordered_;  // Reorder's scratch, kept for the next batch
};

}  // namespace halvoro::linuxnet
