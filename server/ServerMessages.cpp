/*
 * Translates between datagram bytes and the JSON or fixed layouts of the control messages. The
 * readers check every level's type before descending, so a body of the wrong shape yields nullopt
 * instead of an exception; the builders return complete clear packets, code byte first.
 */
#include "server/ServerMessages.h"

#include <nlohmann/json.hpp>

#include "Vellicor/protocol/ControlPackets.h"

namespace halvoro::server {
namespace {

std::optional<nlohmann::json> ParseObject(Vellicor::ByteView text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the same test as valid JSON of another type.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> ReadRegistrationRequest(Vellicor::ByteView datagram) {
  if (datagram.empty()) return std::nullopt;
  // Skips the code byte; a datagram of that byte alone leaves an empty body, which does not parse.
  const auto body = ParseObject(datagram.subspan(1));
  if (!body) return std::nullopt;
  const auto initiate = body->find("InitiateConnection");
  if (initiate == body->end() || !initiate->is_object()) return std::nullopt;
  const auto mac = initiate->find("MAC");
  if (mac == initiate->end() || !mac->is_string()) return std::nullopt;
  return mac->get<std::string>();
}

std::optional<std::string> ReadAuthRequestBody(Vellicor::ByteView body) {
  const auto value = ParseObject(body);
  if (!value) return std::nullopt;
  const auto hash = value->find("macHash");
  if (hash == value->end() || !hash->is_string()) return std::nullopt;
  return hash->get<std::string>();
}

Vellicor::Bytes BuildRegistrationResponse(const std::optional<DirectOffer>& direct) {
  nlohmann::json body = nlohmann::json::object();
  if (direct) {
    body["DirectAttempt"] = {{"HV_IP", direct->address}, {"HV_Port", direct->port}};
  }
  const std::string text = body.dump();
  return Vellicor::BuildClearControlPacket(Vellicor::PacketCode::Registration, Vellicor::AsBytes(text));
}

Vellicor::Bytes BuildAuthResponse() { return Vellicor::Bytes{static_cast<std::uint8_t>(Vellicor::PacketCode::AuthResponse)}; }

Vellicor::Bytes BuildKeepAlive(std::uint64_t sequence) {
  Vellicor::Bytes packet{static_cast<std::uint8_t>(Vellicor::PacketCode::KeepAlive), 'H', 'V', 'K', 'A'};
  // Most significant byte first: sequence 258 appends six zero bytes, then 1 and 2, for 13 bytes
  // in total.
  for (int shift = 56; shift >= 0; shift -= 8) {
    packet.push_back(static_cast<std::uint8_t>((sequence >> shift) & 0xFF));
  }
  return packet;
}

}  // namespace halvoro::server
