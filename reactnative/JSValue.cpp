#include "reactnative/JSValue.h"

#include <charconv>
#include <cmath>
#include <string>

namespace reactnative {
namespace {

// A double as a JavaScript engine writes it (Number::toString): the shortest digits that read
// back as the same number, in plain notation for decimal exponents -7 < n <= 21, otherwise
// in exponent notation ("1e+21", "1.5e-7").
std::string NumberToString(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  if (number == 0) return "0";  // also -0

  std::string sign = number < 0 ? "-" : "";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(number), std::chars_format::scientific);
  if (ec != std::errc()) return sign + "NaN";  // cannot happen: the buffer is large enough
  std::string scientific(buffer, end);  // "d.ddde[+-]xx"
  const auto ePos = scientific.find('e');
  std::string digits = scientific.substr(0, ePos);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  const int exponent = std::stoi(scientific.substr(ePos + 1));
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point relative to the digits

  if (k <= n && n <= 21) return sign + digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  if (-6 < n && n <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  const int e = n - 1;
  std::string exponentText = (e < 0 ? "-" : "+") + std::to_string(e < 0 ? -e : e);
  if (k == 1) return sign + digits + "e" + exponentText;
  return sign + digits.substr(0, 1) + "." + digits.substr(1) + "e" + exponentText;
}

}  // namespace

std::string AsString(const JSValue& value) {
  switch (value.type()) {
    case JSValue::value_t::string:
      return value.get_ref<const std::string&>();
    case JSValue::value_t::null:
    case JSValue::value_t::discarded:
      return {};
    case JSValue::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case JSValue::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case JSValue::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case JSValue::value_t::number_float:
      return NumberToString(value.get<double>());
    default:
      // Replace rather than throw on invalid UTF-8 inside nested strings.
      return value.dump(-1, ' ', false, JSValue::error_handler_t::replace);
  }
}

platform::hstring AsHString(const JSValue& value) { return platform::FromUtf8(AsString(value)); }

bool AsBoolean(const JSValue& value) {
  switch (value.type()) {
    case JSValue::value_t::boolean:
      return value.get<bool>();
    case JSValue::value_t::null:
    case JSValue::value_t::discarded:
      return false;
    case JSValue::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case JSValue::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case JSValue::value_t::number_float: {
      const double number = value.get<double>();
      return number != 0 && !std::isnan(number);
    }
    case JSValue::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return true;  // arrays, objects and binary values are truthy
  }
}

const JSValue& ArgAt(const JSValue& args, std::size_t index) {
  static const JSValue null;
  if (!args.is_array() || index >= args.size()) return null;
  return args[index];
}

}  // namespace reactnative
