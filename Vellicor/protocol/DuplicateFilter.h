#pragma once
// Recognition of sealed packets that arrive a second time, on a link that duplicates datagrams.
//
// A packet is known by its packet number together with the first 8 bytes of its nonce, which the
// sender draws at random for every sealing. The filter keeps one slot per number modulo kSlots,
// holding the number and nonce piece of the last packet that passed under it; a packet whose slot
// holds its own number and nonce piece has been seen: a repeat. Therefore
//   - a number that comes round again (16 bits wrap) carries a fresh nonce: not a repeat;
//   - a peer that numbers from 0 again (a new connection, a restarted server) is never taken for
//     its old packets, so nothing needs resetting;
//   - the number is not sealed, but a packet put under another number lands in another slot, or
//     differs in its nonce, so no forged or re-sent datagram can make a genuine packet that comes
//     later look like a repeat (that would take guessing its random nonce); at worst it pushes a
//     genuine packet out of its slot, and that packet's own duplicate then passes, as it did
//     before this filter;
//   - a duplicate is caught while fewer than kSlots packets came between the two copies (they
//     arrive next to each other on a duplicating link).
// Bytes shorter than 8 are never a repeat (they do not open either).
//
// Flow of Repeat(number, sealed): slot = number mod kSlots -> holds (number, nonce piece)? repeat
// -> otherwise the slot takes them and the packet passes.
// Pure; not thread-safe: the caller guards it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Vellicor/protocol/Bytes.h"

namespace Vellicor {

class DuplicateFilter {
 public:
  static constexpr std::size_t kSlots = 256;

  // True when `sealed` under `number` has passed already; otherwise records it and returns false.
  bool Repeat(std::uint16_t number, ByteView sealed) noexcept {
    if (sealed.size() < sizeof(std::uint64_t)) return false;
    std::uint64_t nonce;
    std::memcpy(&nonce, sealed.data(), sizeof nonce);
    Slot& slot = slots_[number % kSlots];
    if (slot.used && slot.number == number && slot.nonce == nonce) return true;
    slot = Slot{nonce, number, true};
    return false;
  }

 private:
  struct Slot {
    std::uint64_t nonce = 0;
    std::uint16_t number = 0;
    bool used = false;
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace Vellicor
