#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "Vellicor/protocol/DuplicateFilter.h"

namespace Vellicor {
namespace {

// A sealed packet as far as the filter looks: its first 8 bytes are the nonce's start.
Bytes Sealed(std::uint64_t nonce, std::size_t size = 48) {
  Bytes bytes(size, 0xEE);
  for (std::size_t i = 0; i < 8 && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return bytes;
}

struct Arrival {
  std::uint16_t number;
  std::uint64_t nonce;
  bool seen;          // what Seen must say
  bool opens = true;  // recorded when not seen: it opened
  std::size_t size = 48;
};

struct Case {
  const char* name;
  std::vector<Arrival> arrivals;
};

constexpr std::uint16_t kSlots = DuplicateFilter::kSlots;

TEST(DuplicateFilter, SeenIsTheSameNumberWithTheSameNonceOnceOpened) {
  const std::vector<Case> cases = {
      {"a copy right behind its original", {{5, 0xA, false}, {5, 0xA, true}, {5, 0xA, true}}},
      {"a copy after other packets", {{5, 0xA, false}, {6, 0xB, false}, {7, 0xC, false}, {5, 0xA, true}, {6, 0xB, true}}},
      {"the copy before the original's neighbours", {{7, 0xC, false}, {5, 0xA, false}, {5, 0xA, true}, {6, 0xB, false}}},
      {"a number come round again (or a new connection) with a fresh nonce",
       {{5, 0xA, false}, {5, 0xB, false}, {5, 0xB, true}, {5, 0xA, false}}},
      {"a genuine packet under another number, then that number's own packet",
       {{5, 0xA, false}, {6, 0xA, false}, {6, 0xB, false}, {6, 0xB, true}}},
      {"numbers a table apart share a slot: the earlier one's copy then passes",
       {{5, 0xA, false}, {static_cast<std::uint16_t>(5 + kSlots), 0xB, false}, {5, 0xA, false}, {5, 0xA, true}}},
      {"the same nonce under a number that shares its slot is another packet",
       {{5, 0xA, false},
        {static_cast<std::uint16_t>(5 + kSlots), 0xA, false},
        {static_cast<std::uint16_t>(5 + kSlots), 0xA, true}}},
      {"across the 16-bit wrap", {{65535, 0xA, false}, {0, 0xB, false}, {65535, 0xA, true}, {0, 0xB, true}}},
      {"a damaged copy ahead of the genuine packet does not open and gets nothing dropped",
       {{5, 0xA, false, false}, {5, 0xA, false}, {5, 0xA, true}}},
      {"shorter than 8 bytes is never seen", {{9, 0xA, false, true, 7}, {9, 0xA, false, true, 7}, {9, 0xA, false, true, 0}}},
      {"nonce 0 under number 0 is a packet like any other", {{0, 0, false}, {0, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DuplicateFilter filter;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      const Bytes sealed = Sealed(a.nonce, a.size);
      const bool seen = filter.Seen(a.number, sealed);
      EXPECT_EQ(seen, a.seen) << "arrival " << i;
      if (!seen && a.opens) filter.Record(a.number, sealed);
    }
  }
}

// A long stream across several wraps of the numbers, each packet with a random nonce; some are
// duplicated and the copy arrives up to `lag` packets later. Every packet
// passes exactly once, whichever copy comes first.
TEST(DuplicateFilter, EveryPacketOfADuplicatingStreamPassesOnce) {
  struct Stream {
    const char* name;
    double duplication;
    std::size_t lag;  // a copy arrives this many packets after its original, at most
  };
  const std::vector<Stream> streams = {
      {"copies right behind", 0.02, 0},
      {"copies a few packets later", 0.05, 8},
      {"copies nearly a table later", 0.05, kSlots - 2},
  };
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> chance(0, 1);
    DuplicateFilter filter;
    struct Pending {
      std::size_t due;
      std::uint16_t number;
      std::uint64_t nonce;
    };
    std::deque<Pending> copies;
    std::size_t passed = 0, caught = 0, sent = 0, duplicated = 0;
    const std::size_t packets = 3 * 65536 + 123;
    for (std::size_t i = 0; i < packets || !copies.empty(); ++i) {
      while (!copies.empty() && copies.front().due <= i) {
        caught += filter.Seen(copies.front().number, Sealed(copies.front().nonce)) ? 1 : 0;
        copies.pop_front();
      }
      if (i >= packets) continue;
      const auto number = static_cast<std::uint16_t>(i);
      const std::uint64_t nonce = random();
      ++sent;
      const Bytes sealed = Sealed(nonce);
      if (!filter.Seen(number, sealed)) {
        ++passed;
        filter.Record(number, sealed);
      }
      if (chance(random) < s.duplication) {
        ++duplicated;
        // Copies queue in due order: the lag never shrinks from one to the next.
        const std::size_t lag = s.lag == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, s.lag)(random);
        const std::size_t due = std::max(i + lag, copies.empty() ? 0 : copies.back().due);
        copies.push_back({due, number, nonce});
      }
    }
    EXPECT_EQ(passed, sent);
    EXPECT_EQ(caught, duplicated);
    EXPECT_GT(duplicated, 0u);
  }
}

}  // namespace
}  // namespace Vellicor
