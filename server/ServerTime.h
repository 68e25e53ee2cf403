#pragma once
// System time in 100 ns ticks, the reassembly table's unit.
#include <chrono>
#include <cstdint>

namespace halvoro::server {

inline std::int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

}  // namespace halvoro::server
