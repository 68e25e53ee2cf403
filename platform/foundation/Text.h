#pragma once
// Platform text is UTF-16 (std::u16string); narrow text is UTF-8 where it meets the wire or a file.
// These are the only conversions between the two.
#include <string>
#include <string_view>

namespace platform {

using hstring = std::u16string;

// Invalid sequences (unpaired surrogates, malformed UTF-8) become U+FFFD rather than failing.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace platform
