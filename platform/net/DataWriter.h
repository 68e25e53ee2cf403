#pragma once
// Collects bytes and hands them to an output stream in one write: over a datagram socket's stream,
// everything written between two StoreAsync calls leaves as one datagram.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/foundation/Async.h"
#include "platform/net/IOutputStream.h"

namespace platform::net {

class DataWriter {
 public:
  explicit DataWriter(std::shared_ptr<IOutputStream> stream);

  void WriteBytes(std::span<const std::uint8_t> bytes);
  std::uint32_t UnstoredBufferLength() const { return static_cast<std::uint32_t>(buffer_.size()); }
  // Writes the buffered bytes to the stream as one write and empties the buffer; completes with
  // the count stored. With nothing buffered nothing is written and the count is 0. After
  // DetachStream: PlatformError(E_ILLEGAL_METHOD_CALL).
  IAsyncOperation<std::uint32_t> StoreAsync();
  // Gives the stream back and forgets it, so that releasing the writer leaves the stream open.
  std::shared_ptr<IOutputStream> DetachStream();

 private:
  std::shared_ptr<IOutputStream> stream_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace platform::net
