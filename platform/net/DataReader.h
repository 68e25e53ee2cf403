#pragma once
// Reads the bytes of one received datagram from the front. A reader is a value: copies read
// independently of each other, and the bytes they read are shared and never change.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::net {

class DataReader {
 public:
  explicit DataReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

  std::uint32_t UnconsumedBufferLength() const;
  // Fills `out` with the next out.size() bytes; asking for more than is left throws
  // PlatformError(E_BOUNDS) and consumes nothing.
  void ReadBytes(std::span<std::uint8_t> out);

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::size_t position_ = 0;
};

}  // namespace platform::net
