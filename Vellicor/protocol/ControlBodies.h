#pragma once
// The JSON bodies the client sends in clear: compact text, keys in lexicographic order, UTF-8.
//   registration request: {"InitiateConnection":{"MAC":"<macHash>"}}  (97 bytes with a 64-digit hash)
//   disconnect request:   {"Disconnect":true}                          (19 bytes)
#include <string_view>

#include "Vellicor/protocol/Bytes.h"

namespace Vellicor {

Bytes SerializeRegistrationRequest(std::u16string_view macHash);
Bytes SerializeDisconnectRequest();

}  // namespace Vellicor
