/*
 * Checks a URI once, in the constructor, and builds its normalised text there, so that the
 * accessors only cut ranges out of it. The checks run from characters to scheme to authority, and
 * the first failure throws through Invalid. The stored offsets count UTF-16 units of absolute_,
 * not of the text passed in.
 */
#include "platform/app/Uri.h"

#include <algorithm>

#include "platform/foundation/PlatformError.h"

namespace platform::app {
namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsSchemeChar(char16_t c) { return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'; }
char16_t ToLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

[[noreturn]] void Invalid(std::u16string_view text, std::string_view why) {
  throw PlatformError(E_INVALIDARG, u"Invalid URI: " + FromUtf8(why) + u": \"" + std::u16string(text) + u"\"");
}

}  // namespace

Uri::Uri(std::u16string_view text) : raw_(text) {
  for (char16_t c : text) {
    if (c <= u' ' || c == 0x7F) Invalid(text, "blanks and control characters are not allowed");
  }
  const std::size_t colon = text.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) Invalid(text, "the URI has no scheme");
  // Reading text[0] needs no length check: a colon found past index 0 means the text is not empty.
  if (!IsAsciiLetter(text[0])) Invalid(text, "the scheme must start with a letter");
  for (std::size_t i = 1; i < colon; ++i) {
    if (!IsSchemeChar(text[i])) Invalid(text, "the scheme holds a character it may not");
  }
  if (colon + 1 == text.size()) Invalid(text, "nothing follows the scheme");

  // At most one character is added, the "/" for a missing path; lowering ASCII letters keeps the
  // length.
  absolute_.reserve(text.size() + 1);
  for (std::size_t i = 0; i < colon; ++i) absolute_.push_back(ToLower(text[i]));
  // Until the host check absolute_ holds just scheme and colon, which the comparison with "http:"
  // and "https:" relies on.
  absolute_.push_back(u':');
  schemeLength_ = colon;

  std::u16string_view rest = text.substr(colon + 1);
  // Without "//" the rest is copied as it stands, and the host length left at zero makes Host()
  // empty.
  if (rest.substr(0, 2) != u"//") {
    absolute_.append(rest);
    return;
  }
  // Authority: [userinfo@]host[:port], up to the path, query or fragment.
  const std::size_t authorityEnd = std::min(rest.find_first_of(u"/?#", 2), rest.size());
  const std::u16string_view authority = rest.substr(2, authorityEnd - 2);
  // The last "@" ends the user info: "u@Host:80" gives hostBegin 2 and hostEnd 6.
  const std::size_t at = authority.rfind(u'@');
  const std::size_t hostBegin = at == std::u16string_view::npos ? 0 : at + 1;
  std::size_t hostEnd = authority.size();
  // Colons inside brackets belong to the address, so the port search must not see them: "[::1]:80"
  // has hostEnd 5.
  if (hostBegin < authority.size() && authority[hostBegin] == u'[') {
    const std::size_t close = authority.find(u']', hostBegin);
    if (close == std::u16string_view::npos) Invalid(text, "the host's address is not closed by ']'");
    hostEnd = close + 1;
  } else if (const std::size_t portColon = authority.find(u':', hostBegin); portColon != std::u16string_view::npos) {
    hostEnd = portColon;
  }
  for (std::size_t i = hostEnd; i < authority.size(); ++i) {
    if (i == hostEnd && authority[i] == u':') continue;
    if (authority[i] < u'0' || authority[i] > u'9') Invalid(text, "the port is not a number");
  }
  // Web addresses need a host; other schemes ("file:///", "ms-appx:///") may leave it empty.
  if (hostEnd == hostBegin && (absolute_ == u"http:" || absolute_ == u"https:")) Invalid(text, "the host is empty");

  absolute_.append(u"//");
  absolute_.append(authority.substr(0, hostBegin));
  // Taken once the user info is appended, so that the offset points behind it.
  hostStart_ = absolute_.size();
  for (std::size_t i = hostBegin; i < hostEnd; ++i) absolute_.push_back(ToLower(authority[i]));
  hostLength_ = hostEnd - hostBegin;
  absolute_.append(authority.substr(hostEnd));
  std::u16string_view tail = rest.substr(authorityEnd);
  // A tail of "?q" becomes "/?q" and an empty one "/", so URIs differing only in that slash
  // compare equal.
  if (tail.empty() || tail.front() != u'/') absolute_.push_back(u'/');
  absolute_.append(tail);
}

hstring Uri::SchemeName() const { return absolute_.substr(0, schemeLength_); }

hstring Uri::Host() const { return absolute_.substr(hostStart_, hostLength_); }

}  // namespace platform::app
