#pragma once
// The text form of an enumeration value: value names and decimal numbers, separated by commas
// with any blanks around them, OR-ed together ("Version1, Version2" is 3).
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"

namespace HalvoroWindows {

// Value name -> the value boxed as a signed 32-bit integer.
using EnumValueMap = std::map<platform::hstring, std::shared_ptr<platform::IInspectable>, std::less<>>;

// Splits `text` at every match of "^\s+|\s*,\s*|\s+$" and ORs the non-empty pieces: a value name
// (exact, case-sensitive) gives its value, anything else is read as a signed decimal number
// (leading blanks allowed, trailing text ignored). Throws PlatformError(E_INVALIDARG) for a piece
// that is neither, or when there is no non-empty piece; PlatformError(E_BOUNDS) for a number
// outside the signed 32-bit range.
std::uint32_t ParseEnumeration(const EnumValueMap& values, std::u16string_view text);

}  // namespace HalvoroWindows
