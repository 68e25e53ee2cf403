#pragma once
// Reads the bytes of one received datagram from the front. A reader is a value: copies read
// independently of each other, and the bytes they read never change.
//
// A reader either owns its bytes (shared, never changed) or views bytes that someone else holds:
// the reader GetDataReader() returns inside a message-received handler views the socket's receive
// storage, which the next datagram overwrites once the handlers have returned. Copying or moving a
// viewing reader gives a reader that owns a copy of the unread bytes, so a reader stored anywhere
// (a member, a container, a capture by copy) stays valid. A reader kept past the handler must
// therefore be copied or moved there, not initialised in place from GetDataReader().
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::net {

class DatagramSocketMessageReceivedEventArgs;

class DataReader {
 public:
  // Reads `bytes` and shares them; a null pointer reads as empty.
  explicit DataReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

  DataReader(const DataReader& other);
  DataReader(DataReader&& other);
  DataReader& operator=(const DataReader& other);
  DataReader& operator=(DataReader&& other);
  ~DataReader() = default;

  std::uint32_t UnconsumedBufferLength() const;
  // Fills `out` with the next out.size() bytes; asking for more than is left throws
  // PlatformError(E_BOUNDS) and consumes nothing.
  void ReadBytes(std::span<std::uint8_t> out);

 private:
  friend class DatagramSocketMessageReceivedEventArgs;
  // Reads `bytes`, which `owner` holds; a null owner makes the reader a view.
  DataReader(std::span<const std::uint8_t> bytes, std::shared_ptr<const std::vector<std::uint8_t>> owner);

  void TakeOwnedCopyOf(const DataReader& other);  // this = other, owning what other only views
  void TakeFrom(DataReader& other);  // the same, moving other's ownership; other is left empty

  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;  // null while viewing (or empty)
  std::size_t position_ = 0;
};

}  // namespace platform::net
