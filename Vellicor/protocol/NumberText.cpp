#include "Vellicor/protocol/NumberText.h"

#include <limits>
#include <stdexcept>

#include "platform/foundation/Text.h"

namespace Vellicor {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int32_t StoiLike(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) {
    throw std::invalid_argument("invalid stoi argument");
  }
  // Magnitude up to 2^31 fits the negative end of the range; anything beyond is out of range,
  // but the digits are still consumed so that a long number is reported as such.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (!tooLarge) {
      magnitude = magnitude * 10 + (text[i] - '0');
      tooLarge = magnitude > kLimit;
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (tooLarge || value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t StoiLike(std::u16string_view text) { return StoiLike(platform::ToUtf8(text)); }

std::uint16_t ParsePortNumber(std::string_view text) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(StoiLike(text)) & 0xFFFFu);
}

std::uint16_t ParsePortNumber(std::u16string_view text) { return ParsePortNumber(platform::ToUtf8(text)); }

}  // namespace Vellicor
