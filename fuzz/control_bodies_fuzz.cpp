// The JSON control bodies: what the client writes (registration request, authentication body,
// disconnect request) and what the server reads from it. Any identifier text, however odd, is
// written as JSON that the reader gives back as the identifier's UTF-8; arbitrary bytes handed to
// the server's readers never do more than refuse.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Vellicor/protocol/ClientAuthRequest.h"
#include "Vellicor/protocol/ControlBodies.h"
#include "Vellicor/protocol/ControlPackets.h"
#include "fuzz/FuzzCheck.h"
#include "server/ServerMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Vellicor::ByteView bytes(data, size);
  // The server's readers on raw bytes: a datagram (code byte first) and an opened body.
  if (const auto mac = halvoro::server::ReadRegistrationRequest(bytes)) {
    FUZZ_CHECK(size > 1, "a registration read from nothing");
  }
  (void)halvoro::server::ReadAuthRequestBody(bytes);

  // The same bytes as an identifier, in UTF-16 code units (unpaired surrogates included).
  platform::hstring macHash;
  for (std::size_t i = 0; i + 1 < size; i += 2) macHash.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const std::string utf8 = platform::ToUtf8(macHash);

  const Vellicor::Bytes registration = Vellicor::BuildRegistrationPacket(macHash);
  FUZZ_CHECK(registration.at(0) == static_cast<std::uint8_t>(Vellicor::PacketCode::Registration), "registration code");
  FUZZ_CHECK(halvoro::server::ReadRegistrationRequest(registration) == utf8, "the registration's MAC");

  const Vellicor::Bytes auth = Vellicor::ClientAuthRequest(macHash).Serialize();
  FUZZ_CHECK(halvoro::server::ReadAuthRequestBody(auth) == utf8, "the authentication body's macHash");

  const Vellicor::Bytes disconnect = Vellicor::BuildDisconnectPacket();
  FUZZ_CHECK(disconnect.size() == 20 && disconnect[0] == 7, "the disconnect packet");

  // A 64-digit lowercase hex identifier gives the fixed sizes: 97 bytes of registration JSON and
  // a 78-byte authentication body.
  if (macHash.size() == 64 &&
      std::all_of(macHash.begin(), macHash.end(), [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); })) {
    FUZZ_CHECK(Vellicor::SerializeRegistrationRequest(macHash).size() == 97, "registration size");
    FUZZ_CHECK(auth.size() == 78, "authentication body size");
  }
  return 0;
}
