// The Uri reader: any text is either an absolute URI or a PlatformError(E_INVALIDARG). An accepted
// URI's absolute form is accepted again and is a fixed point; scheme and host are lower case.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "platform/app/Uri.h"
#include "platform/foundation/PlatformError.h"

namespace {

bool HasUpperAscii(const platform::hstring& text) {
  for (char16_t c : text) {
    if (c >= u'A' && c <= u'Z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Text from UTF-8, or (first byte odd) raw UTF-16 code units, unpaired surrogates included.
  platform::hstring text;
  if (size > 0 && (data[0] & 1)) {
    for (std::size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  } else {
    text = halvoro::fuzz::TextOf(data, size);
  }

  try {
    const platform::app::Uri uri(text);
    const platform::hstring absolute = uri.AbsoluteUri();
    FUZZ_CHECK(uri.RawUri() == text, "the raw text changed");
    FUZZ_CHECK(!HasUpperAscii(uri.SchemeName()) && !HasUpperAscii(uri.Host()), platform::ToUtf8(absolute));
    FUZZ_CHECK(absolute.substr(0, uri.SchemeName().size() + 1) == uri.SchemeName() + u":", platform::ToUtf8(absolute));
    try {
      const platform::app::Uri again(absolute);
      FUZZ_CHECK(again.AbsoluteUri() == absolute, "the absolute form is no fixed point: " + platform::ToUtf8(absolute));
      FUZZ_CHECK(again.Host() == uri.Host() && again.SchemeName() == uri.SchemeName(), platform::ToUtf8(absolute));
    } catch (const platform::PlatformError& e) {
      FUZZ_CHECK(false, "the absolute form is refused: " + e.messageUtf8());
    }
  } catch (const platform::PlatformError& e) {
    FUZZ_CHECK(e.code() == platform::E_INVALIDARG, e.messageUtf8());
  }
  return 0;
}
