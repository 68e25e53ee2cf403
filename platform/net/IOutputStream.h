#pragma once
// The sending side of a datagram socket: every write is one datagram.
#include <cstdint>
#include <vector>

#include "platform/foundation/Async.h"
#include "platform/foundation/Inspectable.h"

namespace platform::net {

struct IOutputStream : IInspectable {
  // Sends `bytes` as one datagram; completes with the number of bytes stored.
  virtual IAsyncOperation<std::uint32_t> WriteAsync(std::vector<std::uint8_t> bytes) = 0;
};

}  // namespace platform::net
