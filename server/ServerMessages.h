#pragma once
// The server's side of the control messages: reading the client's registration and
// authentication bodies and writing the answers.
#include <cstdint>
#include <optional>
#include <string>

#include "Vellicor/protocol/Bytes.h"

namespace halvoro::server {

// The "MAC" text of a registration request datagram (code byte included):
// {"InitiateConnection":{"MAC":"<macHash>"}}. Nothing when the body is not that shape.
std::optional<std::string> ReadRegistrationRequest(Vellicor::ByteView datagram);

// The "macHash" text of an opened authentication body {"macHash":"..."}; nothing otherwise.
std::optional<std::string> ReadAuthRequestBody(Vellicor::ByteView body);

// Code 4 and {"DirectAttempt":{"HV_IP":"<address>","HV_Port":<port>}}, or {} without a direct endpoint.
struct DirectOffer {
  std::string address;
  std::uint16_t port = 0;
};
Vellicor::Bytes BuildRegistrationResponse(const std::optional<DirectOffer>& direct);

// Code 2 alone: the client looks only at the code and at who sent it.
Vellicor::Bytes BuildAuthResponse();

// Code 6, "HVKA" and the sequence number (big-endian, 8 bytes): the client echoes it unchanged.
Vellicor::Bytes BuildKeepAlive(std::uint64_t sequence);

}  // namespace halvoro::server
