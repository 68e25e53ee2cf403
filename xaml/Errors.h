#pragma once
// The framework's own failures, as platform errors with the runtime's codes and texts.
#include <string_view>

#include "platform/foundation/HResult.h"

namespace xaml {

// The markup could not be parsed or applied (the framework's E_XAMLPARSEFAILED).
inline constexpr platform::HRESULT E_XAMLPARSEFAILED = static_cast<platform::HRESULT>(0x802B000Au);
// A resource named by a URI does not exist (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
inline constexpr platform::HRESULT E_FILE_NOT_FOUND = static_cast<platform::HRESULT>(0x80070002u);

[[noreturn]] void ThrowNotImplemented();                          // E_NOTIMPL, "Not implemented"
[[noreturn]] void ThrowInvalidArgument();                         // E_INVALIDARG, "The parameter is incorrect."
[[noreturn]] void ThrowInvalidArgument(std::string_view message);  // E_INVALIDARG with a message of its own
[[noreturn]] void ThrowOutOfRange();  // E_BOUNDS, "The operation attempted to access data outside the valid range"

}  // namespace xaml
