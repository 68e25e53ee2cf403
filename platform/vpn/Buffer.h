#pragma once
// The bytes of one packet: a fixed capacity and a length that marks how many bytes are valid.
// The storage is not zero-filled, so a fresh buffer costs one allocation; only the first Length()
// bytes hold meaningful data. A buffer belongs to one thread at a time (it travels inside a
// VpnPacketBuffer from the platform to the plug-in and back), so it takes no lock.
#include <cstdint>
#include <memory>
#include <span>

namespace platform::vpn {

class Buffer {
 public:
  explicit Buffer(std::uint32_t capacity);

  std::uint32_t Capacity() const noexcept { return capacity_; }
  std::uint32_t Length() const noexcept { return length_; }
  // Marks the first `length` bytes as valid; more than Capacity() raises PlatformError(E_INVALIDARG).
  // Inline: it is called for every buffer on the data path.
  void Length(std::uint32_t length) {
    if (length > capacity_) ThrowTooLong(length);
    length_ = length;
  }

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  // The valid bytes.
  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.get(), length_}; }

 private:
  [[noreturn]] void ThrowTooLong(std::uint32_t length) const;

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint32_t capacity_;
  std::uint32_t length_ = 0;
};

}  // namespace platform::vpn
