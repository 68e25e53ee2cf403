#pragma once
// An absolute URI: a scheme (a letter, then letters, digits, "+", "-" or "."), ":" and a
// non-empty rest without blanks or control characters; after "//" an authority whose port, if any,
// is decimal, and for http and https a host. The scheme and the host are kept in lower case; an
// authority with no path gets the path "/".
#include <string_view>

#include "platform/foundation/Text.h"

namespace platform::app {

class Uri {
 public:
  // Throws PlatformError(E_INVALIDARG) when the text is no absolute URI.
  explicit Uri(std::u16string_view text);

  hstring AbsoluteUri() const { return absolute_; }
  hstring RawUri() const { return raw_; }
  hstring SchemeName() const;
  hstring Host() const;  // empty when the URI has no authority

  friend bool operator==(const Uri& a, const Uri& b) { return a.absolute_ == b.absolute_; }

 private:
  hstring raw_;
  hstring absolute_;
  std::size_t schemeLength_ = 0;
  std::size_t hostStart_ = 0;
  std::size_t hostLength_ = 0;
};

}  // namespace platform::app
