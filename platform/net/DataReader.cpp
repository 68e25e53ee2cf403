/*
 * Hands out a byte range from front to back, using a span, a cursor and an optional shared owner.
 * Copies and moves go through two helpers, which share the owner, hand it over or create one from
 * a view. position_ stays at or below bytes_.size(), and the unsigned subtractions below rely on
 * that.
 */
#include "platform/net/DataReader.h"

#include <algorithm>

#include "platform/foundation/PlatformError.h"

namespace platform::net {

DataReader::DataReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : owner_(std::move(bytes)) {
  // Reads through owner_ because the parameter has already been moved from.
  if (owner_) bytes_ = *owner_;
}

DataReader::DataReader(std::span<const std::uint8_t> bytes, std::shared_ptr<const std::vector<std::uint8_t>> owner)
    : bytes_(bytes), owner_(std::move(owner)) {}

void DataReader::TakeOwnedCopyOf(const DataReader& other) {
  if (other.owner_) {
    owner_ = other.owner_;
    bytes_ = other.bytes_;
    position_ = other.position_;
    return;
  }
  // Only the unread bytes are kept: nothing can read the others again. A view with nothing left
  // becomes an empty reader rather than keep pointing at storage it does not own.
  const auto unread = other.bytes_.subspan(other.position_);
  // With 10 bytes viewed and 4 of them read, the new vector holds the last 6 and the position
  // restarts at 0.
  owner_ = unread.empty() ? nullptr : std::make_shared<const std::vector<std::uint8_t>>(unread.begin(), unread.end());
  bytes_ = owner_ ? std::span<const std::uint8_t>(*owner_) : std::span<const std::uint8_t>();
  position_ = 0;
}

void DataReader::TakeFrom(DataReader& other) {
  if (other.owner_) {
    // Moving the pointer leaves the vector where it is, so other's span is still valid for the
    // next line.
    owner_ = std::move(other.owner_);
    bytes_ = other.bytes_;
    position_ = other.position_;
  } else {
    TakeOwnedCopyOf(other);  // the destination may outlive the bytes viewed
  }
  other.owner_.reset();
  other.bytes_ = {};
  other.position_ = 0;
}

DataReader::DataReader(const DataReader& other) { TakeOwnedCopyOf(other); }

// Not noexcept, since moving a view with unread bytes allocates a copy.
DataReader::DataReader(DataReader&& other) { TakeFrom(other); }

DataReader& DataReader::operator=(const DataReader& other) {
  if (this != &other) TakeOwnedCopyOf(other);
  return *this;
}

DataReader& DataReader::operator=(DataReader&& other) {
  // Without this check a self-move would leave the reader empty.
  if (this != &other) TakeFrom(other);
  return *this;
}

std::uint32_t DataReader::UnconsumedBufferLength() const {
  return static_cast<std::uint32_t>(bytes_.size() - position_);
}

void DataReader::ReadBytes(std::span<std::uint8_t> out) {
  // Comparing with what is left, instead of adding to position_, cannot wrap round for a huge
  // request.
  if (out.size() > bytes_.size() - position_) {
    ThrowPlatformError(E_BOUNDS, "The operation attempted to access data outside the valid range.");
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), out.size(), out.begin());
  position_ += out.size();
}

}  // namespace platform::net
