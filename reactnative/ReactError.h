#pragma once
// The error object a rejected promise carries to the script:
// {"code": "EUNSPECIFIED", "message": <text>, "userInfo": null}.
#include <string_view>

#include "reactnative/JSValue.h"

namespace reactnative {

inline constexpr std::string_view kUnspecifiedErrorCode = "EUNSPECIFIED";
inline constexpr std::string_view kPromiseDestroyedMessage = "Promise destroyed.";

JSValue MakeJSError(std::string_view utf8Message);
JSValue MakeJSError(std::u16string_view message);

}  // namespace reactnative
