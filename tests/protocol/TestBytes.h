/*
 * Converts between text and byte buffers, renders bytes as lowercase hex, and makes test input:
 * random content of a chosen size and one fixed 32-byte key.
 */
#pragma once
// Small helpers shared by the protocol tests.
#include <sodium.h>

#include <string>
#include <string_view>

#include "Vellicor/protocol/Bytes.h"

namespace Vellicor::test {

inline Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string TextOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string Hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : bytes) {
    // The high nibble goes first, so 0x5A becomes "5a".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

inline Bytes RandomBytes(std::size_t size) {
  Bytes bytes(size);
  if (!bytes.empty()) randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

inline Bytes TestKey() { return Bytes(32, 0x5A); }

}  // namespace Vellicor::test
