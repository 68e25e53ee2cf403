#pragma once
// What the plug-in's data path has seen of the current connection: data fragments each way,
// datagrams that failed to open, received datagrams dropped (by reason, duplicates among them) and keep-alives echoed.
// Relaxed atomic increments on Encapsulate's and Decapsulate's threads: nothing orders by them,
// and a reader takes each figure on its own. Reset when a connection begins.
#include <atomic>
#include <cstdint>

namespace Vellicor {

struct DataPathCounters {
  std::atomic<std::uint64_t> fragmentsIn{0};         // data fragments received
  std::atomic<std::uint64_t> fragmentsOut{0};        // data fragments sent
  std::atomic<std::uint64_t> decryptionFailures{0};  // sealed packets that did not open
  std::atomic<std::uint64_t> droppedMalformed{0};    // empty, unknown code, or too short for its code
  std::atomic<std::uint64_t> droppedUnexpected{0};   // establishment packets after the tunnel is up
  std::atomic<std::uint64_t> droppedOversize{0};     // a packet too large for the buffer it goes to
  std::atomic<std::uint64_t> droppedDuplicate{0};    // a packet that had arrived already
  std::atomic<std::uint64_t> keepAlivesEchoed{0};

  static void Count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  void Reset() noexcept {
    for (auto* counter : {&fragmentsIn, &fragmentsOut, &decryptionFailures, &droppedMalformed, &droppedUnexpected,
                          &droppedOversize, &droppedDuplicate, &keepAlivesEchoed}) {
      counter->store(0, std::memory_order_relaxed);
    }
  }
};

}  // namespace Vellicor
