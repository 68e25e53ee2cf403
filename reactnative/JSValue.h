#pragma once
// Script values: what passes between the script side and native modules. A value is a JSON value
// (null, boolean, number, string, array, object). The conversions below are the host's: native
// code that wants text or a flag takes whatever the script sent and converts it the same way
// everywhere.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/foundation/Text.h"

namespace reactnative {

using JSValue = nlohmann::json;

// The value as text (UTF-8): a string unchanged; null -> ""; true/false -> "true"/"false";
// numbers as a JavaScript engine writes them (2.0 -> "2", 0.5 -> "0.5", 1e21 -> "1e+21",
// NaN -> "NaN"); arrays and objects as compact JSON text.
std::string AsString(const JSValue& value);
// The same text as platform text (UTF-16).
platform::hstring AsHString(const JSValue& value);

// The value as a flag, by script truthiness: a boolean unchanged; null -> false; a number -> true
// unless zero or NaN; a string -> true unless empty; arrays and objects -> true.
bool AsBoolean(const JSValue& value);

// Argument `index` of a call's argument array; null when the array is shorter (a missing trailing
// argument) or `args` is not an array.
const JSValue& ArgAt(const JSValue& args, std::size_t index);

// A native value as a script value. Platform text becomes UTF-8 strings; everything else goes
// through nlohmann::json's own conversions (bool, numbers, std::string, JSValue, ...).
template <class T>
JSValue ToJSValue(const T& value) {
  if constexpr (std::is_same_v<T, JSValue>) {
    return value;  // (a JSValue converts to anything, so it must not reach the text branch)
  } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
    return JSValue(platform::ToUtf8(std::u16string_view(value)));
  } else {
    return JSValue(value);
  }
}

}  // namespace reactnative
