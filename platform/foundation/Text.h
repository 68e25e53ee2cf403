#pragma once
// Platform text is UTF-16 (std::u16string); narrow text is UTF-8 where it meets the wire or a file.
// These are the only conversions between the two.
#include <string>
#include <string_view>

namespace platform {

using hstring = std::u16string;

// The UTF-8 bytes of the code point `cp` (at most U+10FFFF, no surrogate), each handed to `put`:
// the one encoder, also for buffers that are not std::string (the page's wiped secrets).
template <typename Put>
void EncodeUtf8(char32_t cp, Put&& put) {
  if (cp < 0x80) {
    put(static_cast<char>(cp));
  } else if (cp < 0x800) {
    put(static_cast<char>(0xC0 | (cp >> 6)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    put(static_cast<char>(0xE0 | (cp >> 12)));
    put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    put(static_cast<char>(0xF0 | (cp >> 18)));
    put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Invalid sequences (unpaired surrogates, malformed UTF-8) become U+FFFD rather than failing.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace platform
