/*
 * Turns a registration datagram into a RegistrationResponse in two stages: the text from the first
 * brace on is parsed as JSON, then the optional endpoint is read out of it. Each stage catches its
 * own exceptions and reports them on standard error, so a bad response comes back as a result that
 * is not accepted.
 */
#include "Vellicor/protocol/RegistrationResponse.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <string>

#include "Vellicor/protocol/NumberText.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"

namespace Vellicor {

RegistrationResponse ReadRegistrationResponse(ByteView datagram) {
  platform::OutputDebugString(u"App Registration Response Packet");
  RegistrationResponse result;

  // Everything before the first brace (the code byte among it) is not part of the JSON text.
  const std::string_view whole = AsText(datagram);
  const std::size_t brace = whole.find('{');
  // Without a brace the text is empty, which the parser rejects, so such a datagram ends as a
  // parse failure.
  const std::string_view text = brace == std::string_view::npos ? std::string_view{} : whole.substr(brace);

  nlohmann::json response;
  try {
    response = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    platform::WriteErrLine(std::string("Failed to parse Registration Response JSON: ") + e.what());
    return result;
  }

  try {
    if (response.contains("DirectAttempt")) {
      const nlohmann::json& direct = response.at("DirectAttempt");
      if (direct.is_object() && direct.contains("HV_IP") && direct.contains("HV_Port")) {
        const std::string address = direct.at("HV_IP").get<std::string>();
        // dump() gives the JSON form: the number 5000 becomes 5000, while a string would keep its
        // quotes on the way to ParsePortNumber.
        const std::string portText = direct.at("HV_Port").dump();
        platform::WriteOutLine("Received IP: " + address + " and Port: " + portText);
        result.directAddress = platform::FromUtf8(address);
        result.directPort = ParsePortNumber(portText);
      } else {
        platform::WriteErrLine("Invalid target IP address or Port not found in response");
      }
    }
    result.accepted = true;
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("Error handling Registration Response: ") + e.what());
  }
  return result;
}

}  // namespace Vellicor
