// The client's reader of the server's registration response. Beside crashes it checks the
// outcome against the rules read with the JSON library directly: a strictly parsed object whose
// "DirectAttempt" holds a string "HV_IP" and an integer "HV_Port" in the signed 32-bit range is
// accepted with that address and the port's low 16 bits; text that does not parse is refused.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Vellicor/protocol/RegistrationResponse.h"
#include "fuzz/FuzzCheck.h"
#include "platform/foundation/Console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Its lines are collected, not printed, and dropped after each input.
  static platform::ConsoleCapture console;
  console.clear();

  const Vellicor::RegistrationResponse response = Vellicor::ReadRegistrationResponse(Vellicor::ByteView(data, size));
  FUZZ_CHECK(!response.directPort || response.directAddress, "a port without its address");

  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const std::size_t brace = whole.find('{');
  const auto json = nlohmann::json::parse(brace == std::string_view::npos ? std::string_view{} : whole.substr(brace),
                                          nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    FUZZ_CHECK(!response.accepted && !response.directAddress, "text that does not parse was taken");
    return 0;
  }
  if (!json.contains("DirectAttempt")) {
    FUZZ_CHECK(response.accepted && !response.directAddress, "a response without a direct attempt");
    return 0;
  }
  const auto& direct = json["DirectAttempt"];
  if (!direct.is_object() || !direct.contains("HV_IP") || !direct.contains("HV_Port")) {
    FUZZ_CHECK(response.accepted && !response.directAddress, "an incomplete direct attempt");
    return 0;
  }
  const auto& ip = direct["HV_IP"];
  const auto& port = direct["HV_Port"];
  if (ip.is_string() && port.is_number_integer()) {
    const auto value = port.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(port.get<std::uint64_t>(), INT64_MAX))
                                                 : port.get<std::int64_t>();
    const bool inRange = value >= INT32_MIN && value <= INT32_MAX;
    FUZZ_CHECK(response.accepted == inRange, "acceptance of an integer port");
    FUZZ_CHECK(response.directAddress == platform::FromUtf8(ip.get<std::string>()), "the direct address");
    if (inRange) FUZZ_CHECK(response.directPort == static_cast<std::uint16_t>(value), "the port's low 16 bits");
  }
  if (!ip.is_string()) FUZZ_CHECK(!response.accepted && !response.directAddress, "a direct address that is no string");
  return 0;
}
