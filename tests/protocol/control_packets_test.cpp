/*
 * Pins the exact bytes of the control packets: one packet code byte, then a JSON body that is
 * sealed for the authentication request and left in clear for registration and disconnect. Sizes
 * and texts are written out as literals, so a changed member name, an added space or a different
 * sealing overhead fails here even if the building and opening code still agree with each other.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "TestBytes.h"
#include "Vellicor/protocol/Bodies.h"
#include "Vellicor/protocol/Sealing.h"

namespace Vellicor {
namespace {

using test::BytesOf;
using test::TextOf;

const std::u16string kMacHash = u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0";
const std::string kMacHashUtf8 = "df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0";

TEST(ClientAuthRequest, SerializesToCompactJson) {
  const ClientAuthRequest request(kMacHash);
  const Bytes body = request.Serialize();
  // 12 characters up to the opening quote of the value, 64 hex digits and the closing quote and
  // brace: 12 + 64 + 2 = 78.
  EXPECT_EQ(body.size(), 78u);
  EXPECT_EQ(TextOf(body), "{\"macHash\":\"" + kMacHashUtf8 + "\"}");
  const Body& asBody = request;  // serialized through the base, as BuildSealedPacket does
  EXPECT_EQ(asBody.Serialize(), body);
}

TEST(ControlPackets, AuthRequestIs119BytesAndOpensToTheBody) {
  const Bytes key = test::TestKey();
  const Bytes packet = BuildSealedPacket(PacketCode::AuthRequest, ClientAuthRequest(kMacHash), key);
  // One code byte, the 78-byte body and 40 bytes added by sealing. The code stays outside the
  // sealed part, which is why opening starts at offset 1.
  ASSERT_EQ(packet.size(), 119u);
  EXPECT_EQ(packet[0], 1);
  const Bytes body = DecryptPayload(ByteView(packet).subspan(1), key);
  EXPECT_EQ(TextOf(body), "{\"macHash\":\"" + kMacHashUtf8 + "\"}");
}

TEST(ControlPackets, SealedPacketPassesKeyErrorsThrough) {
  try {
    (void)BuildSealedPacket(PacketCode::AuthRequest, ClientAuthRequest(kMacHash), Bytes{});
    FAIL() << "an empty key was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Key must be exactly 32 bytes long");
  }
}

TEST(ControlPackets, RegistrationRequestIs98BytesInClear) {
  const Bytes body = SerializeRegistrationRequest(kMacHash);
  // 30 characters before the hash, 64 hex digits, then a quote and two braces: 30 + 64 + 3 = 97.
  EXPECT_EQ(body.size(), 97u);
  EXPECT_EQ(TextOf(body), "{\"InitiateConnection\":{\"MAC\":\"" + kMacHashUtf8 + "\"}}");
  const Bytes packet = BuildRegistrationPacket(kMacHash);
  ASSERT_EQ(packet.size(), 98u);
  EXPECT_EQ(packet[0], 4);
  EXPECT_EQ(Bytes(packet.begin() + 1, packet.end()), body);
}

TEST(ControlPackets, DisconnectSignalIs20BytesInClear) {
  EXPECT_EQ(TextOf(SerializeDisconnectRequest()), "{\"Disconnect\":true}");
  const Bytes packet = BuildDisconnectPacket();
  ASSERT_EQ(packet.size(), 20u);
  EXPECT_EQ(packet[0], 7);
  EXPECT_EQ(TextOf(ByteView(packet).subspan(1)), "{\"Disconnect\":true}");
}

TEST(ControlPackets, NonAsciiIsWrittenAsRawUtf8) {
  EXPECT_EQ(TextOf(SerializeRegistrationRequest(u"\u00e9")), "{\"InitiateConnection\":{\"MAC\":\"\xC3\xA9\"}}");
}

TEST(ControlPackets, ClearPacketIsCodeThenBody) {
  EXPECT_EQ(BuildClearControlPacket(PacketCode::KeepAlive, BytesOf("xyz")), (Bytes{6, 'x', 'y', 'z'}));
  // An empty body is allowed and leaves the code byte alone.
  EXPECT_EQ(BuildClearControlPacket(PacketCode::AuthResponse, Bytes{}), Bytes{2});
}

}  // namespace
}  // namespace Vellicor
