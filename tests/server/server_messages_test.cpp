/*
 * Checks that the two ends of the control protocol agree: a registration built by the client's
 * code is read by the server's, and a response built by the server goes through the client's
 * reader. Hand-made bodies then show that malformed input yields no value at all, and exact byte
 * comparisons pin the layout of the short replies.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/RegistrationResponse.h"
#include "platform/foundation/Console.h"
#include "server/ServerMessages.h"

namespace halvoro::server {
namespace {

using Vellicor::Bytes;

// Puts code byte 4 before any text, so the cases below can carry malformed JSON.
Bytes Registration(std::string_view body) {
  Bytes datagram(1 + body.size());
  datagram[0] = 4;
  std::copy(body.begin(), body.end(), datagram.begin() + 1);
  return datagram;
}

TEST(ServerMessages, ReadsTheClientsRegistration) {
  EXPECT_EQ(ReadRegistrationRequest(Vellicor::BuildRegistrationPacket(u"abc123")), "abc123");
  EXPECT_FALSE(ReadRegistrationRequest(Registration("{}")));
  EXPECT_FALSE(ReadRegistrationRequest(Registration(R"({"InitiateConnection":{"MAC":5}})")));
  EXPECT_FALSE(ReadRegistrationRequest(Registration(R"({"InitiateConnection":"abc"})")));
  // The JSON is complete up to its last brace; the stray text after it must still fail the whole
  // request.
  EXPECT_FALSE(ReadRegistrationRequest(Registration(R"({"InitiateConnection":{"MAC":"a"}} x)")));
  EXPECT_FALSE(ReadRegistrationRequest(Registration("[]")));
  EXPECT_FALSE(ReadRegistrationRequest(Bytes{}));
}

TEST(ServerMessages, RegistrationResponseIsWhatTheClientReads) {
  platform::ConsoleCapture console;
  const auto offered = Vellicor::ReadRegistrationResponse(BuildRegistrationResponse(DirectOffer{"127.0.0.1", 4552}));
  EXPECT_TRUE(offered.accepted);
  EXPECT_EQ(offered.directAddress, u"127.0.0.1");
  EXPECT_EQ(offered.directPort, 4552);
  // Without an offer the body is an empty object, which the client still takes as accepted.
  const Bytes plain = BuildRegistrationResponse(std::nullopt);
  EXPECT_EQ(plain, (Bytes{4, '{', '}'}));
  const auto none = Vellicor::ReadRegistrationResponse(plain);
  EXPECT_TRUE(none.accepted);
  EXPECT_FALSE(none.directAddress);
  EXPECT_EQ(console.err(), "");
}

TEST(ServerMessages, AuthBodyAndKeepAlive) {
  const std::string body = R"({"macHash":"00ff"})";
  EXPECT_EQ(ReadAuthRequestBody(Vellicor::AsBytes(body)), "00ff");
  EXPECT_FALSE(ReadAuthRequestBody(Vellicor::AsBytes(R"({"mac":"00ff"})")));
  EXPECT_FALSE(ReadAuthRequestBody(Vellicor::AsBytes("not json")));
  EXPECT_EQ(BuildAuthResponse(), Bytes{2});
  // The number follows the code and four letters as eight bytes, highest first: 0x0102 gives six
  // zeros, then 1 and 2.
  EXPECT_EQ(BuildKeepAlive(0x0102), (Bytes{6, 'H', 'V', 'K', 'A', 0, 0, 0, 0, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace halvoro::server
