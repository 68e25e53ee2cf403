/*
 * Turns the text of an enumeration value into its bits: the text is cut into pieces, and each
 * piece is looked up as a name first and read as a number only when no name matches.
 */
#include "HalvoroWindows/metadata/EnumerationParse.h"

#include <regex>
#include <stdexcept>
#include <string>

#include "xaml/Boxing.h"
#include "xaml/Errors.h"

namespace HalvoroWindows {
namespace {

// std::regex has no UTF-16 traits; wchar_t holds every UTF-16 code unit, and the separators are ASCII.
std::wstring Widen(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
platform::hstring Narrow(const std::wstring& text) { return platform::hstring(text.begin(), text.end()); }

}  // namespace

std::uint32_t ParseEnumeration(const EnumValueMap& values, std::u16string_view text) {
  // Static, so the expression is compiled once, at the first call.
  static const std::wregex separators(LR"(^\s+|\s*,\s*|\s+$)");
  const std::wstring input = Widen(text);

  std::uint32_t result = 0;
  bool anyPiece = false;
  // Index -1 asks for the text between the matches. " A,,B" gives "", "A", "" and "B"; the empty
  // pieces are skipped below.
  for (std::wsregex_token_iterator piece(input.begin(), input.end(), separators, -1), end; piece != end; ++piece) {
    const std::wstring token = piece->str();
    if (token.empty()) continue;
    anyPiece = true;
    if (auto named = values.find(Narrow(token)); named != values.end()) {
      result |= static_cast<std::uint32_t>(xaml::Unbox<std::int32_t>(named->second));
      continue;
    }
    try {
      // The cast keeps the bit pattern of a negative number: "-1" sets all 32 bits.
      result |= static_cast<std::uint32_t>(std::stoi(token));
    } catch (const std::invalid_argument&) {
      xaml::ThrowInvalidArgument();
    } catch (const std::out_of_range&) {
      xaml::ThrowOutOfRange();
    }
  }
  if (!anyPiece) xaml::ThrowInvalidArgument();
  return result;
}

}  // namespace HalvoroWindows
