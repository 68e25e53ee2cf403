#pragma once
// Recognition of sealed packets that arrive a second time, on a link that duplicates datagrams.
//
// A packet is known by its packet number together with 47 bits of the first 8 bytes of its nonce,
// which the sender draws at random for every sealing. The filter keeps one slot per number modulo
// kSlots, holding the number and nonce piece of the last packet recorded under it (one 64-bit
// word: the piece, a bit that says the slot is used, the number); a packet whose slot
// holds its own number and nonce piece has been seen. Only packets that opened are recorded (the
// caller records after the opening), so
//   - a number that comes round again (16 bits wrap) carries a fresh nonce: not seen;
//   - a peer that numbers from 0 again (a new connection, a restarted server) is never taken for
//     its old packets, so nothing needs resetting;
//   - a damaged or forged copy of a packet that arrives before the genuine one does not open, is
//     not recorded and so cannot get the genuine one dropped; the number is not sealed, but a
//     genuine packet sent again under another number lands in another slot or differs in its
//     nonce, so it cannot make a later genuine packet look seen either (that would take guessing
//     its random nonce); at worst it pushes a packet out of its slot, whose duplicate then passes
//     as it did before this filter;
//   - a duplicate is caught while fewer than kSlots packets came between the two copies (they
//     arrive next to each other on a duplicating link).
// Bytes shorter than 8 are never seen and never recorded (they do not open either).
//
// Flow: Seen(number, sealed) before the opening: slot = number mod kSlots holds (number, nonce
// piece)? drop it unopened -> open -> Record(number, sealed): the slot takes them.
// Pure; thread-safe without a lock (each slot is one relaxed atomic word), so the receive path
// takes no lock for a one-datagram packet. Two threads that check the same packet before either
// records it both let it pass, which only lets that duplicate through.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Vellicor/protocol/Bytes.h"

namespace Vellicor {

class DuplicateFilter {
 public:
  static constexpr std::size_t kSlots = 256;

  // Whether `sealed` under `number` was recorded already.
  bool Seen(std::uint16_t number, ByteView sealed) const noexcept {
    if (sealed.size() < sizeof(std::uint64_t)) return false;
    return slots_[number % kSlots].load(std::memory_order_relaxed) == Key(number, sealed);
  }
  // Notes a packet that opened.
  void Record(std::uint16_t number, ByteView sealed) noexcept {
    if (sealed.size() < sizeof(std::uint64_t)) return;
    slots_[number % kSlots].store(Key(number, sealed), std::memory_order_relaxed);
  }

 private:
  // The nonce piece's low 47 bits, the used bit, the number: never 0, which an unused slot holds.
  static std::uint64_t Key(std::uint16_t number, ByteView sealed) noexcept {
    std::uint64_t piece;
    std::memcpy(&piece, sealed.data(), sizeof piece);
    constexpr std::uint64_t kUsed = std::uint64_t{1} << 16;
    return (piece << 17) | kUsed | number;
  }
  std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
};

}  // namespace Vellicor
