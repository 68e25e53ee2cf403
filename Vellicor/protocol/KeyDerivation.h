#pragma once
// The tunnel key and the client identifier.
//
// DeriveTunnelKey: the first 32 bytes of SHA-512 over the password's UTF-8 bytes (no salt, no
// iterations: the server derives the same key from the same password).
// ComputeMacHash: SHA-256 over the MAC address text with every ':' skipped and every other code
// unit reduced to its low 8 bits (no case folding), rendered as 64 lowercase hex digits.
#include <string_view>

#include "Vellicor/protocol/Bytes.h"
#include "platform/foundation/Text.h"

namespace Vellicor {

Bytes DeriveTunnelKey(std::u16string_view password);
// The same over password bytes that are already UTF-8 (a server reading its password file).
Bytes DeriveTunnelKeyFromUtf8(std::string_view password);
platform::hstring ComputeMacHash(std::u16string_view macAddress);

}  // namespace Vellicor
