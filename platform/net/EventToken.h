#pragma once
// Names one registration of an event handler, for removing it later. 0 names nothing.
#include <cstdint>

namespace platform::net {

struct EventToken {
  std::int64_t value = 0;
  friend bool operator==(const EventToken&, const EventToken&) = default;
};

}  // namespace platform::net
