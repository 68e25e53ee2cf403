#include "platform/net/DataReader.h"

#include <algorithm>

#include "platform/foundation/PlatformError.h"

namespace platform::net {

DataReader::DataReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {
  if (!bytes_) bytes_ = std::make_shared<const std::vector<std::uint8_t>>();
}

std::uint32_t DataReader::UnconsumedBufferLength() const {
  return static_cast<std::uint32_t>(bytes_->size() - position_);
}

void DataReader::ReadBytes(std::span<std::uint8_t> out) {
  if (out.size() > bytes_->size() - position_) {
    ThrowPlatformError(E_BOUNDS, "The operation attempted to access data outside the valid range.");
  }
  std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(position_), out.size(), out.begin());
  position_ += out.size();
}

}  // namespace platform::net
