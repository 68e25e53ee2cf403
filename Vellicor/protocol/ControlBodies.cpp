/*
 * Builds the clear requests as JSON values and turns their compact text into bytes through one
 * shared helper.
 */
#include "Vellicor/protocol/ControlBodies.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/Text.h"

namespace Vellicor {
namespace {

Bytes ToBytes(const nlohmann::json& value) {
  const std::string text = value.dump();
  return Bytes(text.begin(), text.end());
}

}  // namespace

Bytes SerializeRegistrationRequest(std::u16string_view macHash) {
  // nlohmann reads a list of string-led pairs as an object; with one brace level fewer, the inner
  // part would become an array.
  return ToBytes(nlohmann::json{{"InitiateConnection", {{"MAC", platform::ToUtf8(macHash)}}}});
}

Bytes SerializeDisconnectRequest() { return ToBytes(nlohmann::json{{"Disconnect", true}}); }

}  // namespace Vellicor
