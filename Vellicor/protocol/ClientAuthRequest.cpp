/*
 * Dumps the stored hash as compact JSON text and copies its characters out as the plaintext to be
 * sealed.
 */
#include "Vellicor/protocol/ClientAuthRequest.h"

#include <nlohmann/json.hpp>

namespace Vellicor {

Bytes ClientAuthRequest::Serialize() const {
  const std::string text = nlohmann::json{{"macHash", platform::ToUtf8(macHash)}}.dump();
  return Bytes(text.begin(), text.end());
}

}  // namespace Vellicor
