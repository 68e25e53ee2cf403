#pragma once
// Reading the server's registration response (code Registration): the JSON text from the first '{'
// to the end of the datagram, with an optional "DirectAttempt" {"HV_IP": string, "HV_Port": number}.
//
// Output, exactly: the debug line "App Registration Response Packet"; on a direct endpoint the
// line "Received IP: <ip> and Port: <port text>" on standard output; failures on standard error
// behind "Failed to parse Registration Response JSON: " (parse) or "Error handling Registration
// Response: " (type or port conversion), and "Invalid target IP address or Port not found in
// response" when "DirectAttempt" is not an object with both members (still accepted).
#include <cstdint>
#include <optional>

#include "Vellicor/protocol/Bytes.h"
#include "platform/foundation/Text.h"

namespace Vellicor {

// What the caller applies to its direct endpoint. A field is set only when the response set it:
// when the port conversion fails, the address has already been taken (directAddress is set) while
// the port keeps its earlier value and the response is not accepted.
struct RegistrationResponse {
  bool accepted = false;
  std::optional<platform::hstring> directAddress;
  std::optional<std::uint16_t> directPort;

  bool HasDirectEndpoint() const noexcept { return directAddress.has_value() && directPort.has_value(); }
};

// `datagram` is the whole datagram, code byte included.
RegistrationResponse ReadRegistrationResponse(ByteView datagram);

}  // namespace Vellicor
