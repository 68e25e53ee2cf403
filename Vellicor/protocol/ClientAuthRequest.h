#pragma once
// The body of the client's authentication request: {"macHash":"<64 lowercase hex digits>"},
// sealed with the tunnel key behind code AuthRequest.
#include "Vellicor/protocol/Body.h"
#include "platform/foundation/Text.h"

namespace Vellicor {

class ClientAuthRequest final : public Body {
 public:
  explicit ClientAuthRequest(platform::hstring macHashText) : macHash(std::move(macHashText)) {}
  Bytes Serialize() const override;

  platform::hstring macHash;
};

}  // namespace Vellicor
