#pragma once
// A host: a name or a numeric address, kept as the text it was given. Nothing is resolved here;
// a socket resolves the name when it connects.
#include <string_view>

#include "platform/foundation/Text.h"

namespace platform::net {

class HostName {
 public:
  // Empty text is rejected with PlatformError(E_INVALIDARG).
  explicit HostName(std::u16string_view text);

  hstring RawName() const { return text_; }
  hstring DisplayName() const { return text_; }

  friend bool operator==(const HostName&, const HostName&) = default;

 private:
  hstring text_;
};

}  // namespace platform::net
