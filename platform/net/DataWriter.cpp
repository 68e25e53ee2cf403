/*
 * Gathers bytes in a vector and passes them to the stream whole. A detached stream is checked
 * before the buffer, so StoreAsync then fails even with nothing buffered.
 */
#include "platform/net/DataWriter.h"

#include <exception>

#include "platform/foundation/PlatformError.h"

namespace platform::net {

DataWriter::DataWriter(std::shared_ptr<IOutputStream> stream) : stream_(std::move(stream)) {
  if (!stream_) ThrowPlatformError(E_POINTER, "A data writer needs an output stream.");
}

void DataWriter::WriteBytes(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

IAsyncOperation<std::uint32_t> DataWriter::StoreAsync() {
  if (!stream_) {
    return IAsyncOperation<std::uint32_t>::FromError(
        std::make_exception_ptr(PlatformError(E_ILLEGAL_METHOD_CALL, "The data writer's stream has been detached.")));
  }
  if (buffer_.empty()) return IAsyncOperation<std::uint32_t>::FromValue(0);
  std::vector<std::uint8_t> bytes;
  // Emptied before the write starts, so a failed write does not put the bytes back.
  bytes.swap(buffer_);
  return stream_->WriteAsync(std::move(bytes));
}

// The null left behind is what StoreAsync tests; unstored bytes stay buffered.
std::shared_ptr<IOutputStream> DataWriter::DetachStream() { return std::exchange(stream_, nullptr); }

}  // namespace platform::net
