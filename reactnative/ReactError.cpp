/*
 * Builds a rejection's error object; UTF-16 text is converted and takes the UTF-8 path.
 */
#include "reactnative/ReactError.h"

#include <string>

namespace reactnative {

JSValue MakeJSError(std::string_view utf8Message) {
  JSValue error = JSValue::object();
  error["code"] = std::string(kUnspecifiedErrorCode);
  error["message"] = std::string(utf8Message);
  // Stores JSON null, so the key is present.
  error["userInfo"] = nullptr;
  return error;
}

JSValue MakeJSError(std::u16string_view message) { return MakeJSError(platform::ToUtf8(message)); }

}  // namespace reactnative
