/*
 * Feeds registration answers to ReadRegistrationResponse and checks everything it produces: the
 * returned fields, standard output, standard error and the debug text. The table separates three
 * outcomes. An answer without a usable endpoint is still accepted, with a complaint on standard
 * error if DirectAttempt is present; JSON that can't be parsed is refused with nothing extracted;
 * and a member of the wrong kind is refused while handling it, possibly after the address was
 * already taken.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TestBytes.h"
#include "Vellicor/protocol/RegistrationResponse.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"

namespace Vellicor {
namespace {

Bytes Datagram(std::string_view text) {
  // Braces make this one byte of value 4; parentheses would make four zero bytes.
  Bytes datagram{4};
  datagram.insert(datagram.end(), text.begin(), text.end());
  return datagram;
}

struct ResponseCase {
  const char* name;
  std::string text;  // after the code byte
  bool accepted;
  // An empty optional means the result must carry no address, which differs from carrying an empty
  // one. The same holds for the port.
  std::optional<std::u16string> address;
  std::optional<std::uint16_t> port;
  std::string out;        // exact standard output
  std::string errPrefix;  // standard error starts with this (exact when errExact)
  // Cleared for messages that end in the JSON library's own wording, where comparing the whole
  // text would tie the test to that wording.
  bool errExact = true;
  friend void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }
};

class ReadingRegistrationResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ReadingRegistrationResponse, AcceptsRejectsAndReportsExactly) {
  const auto& c = GetParam();
  // Both captures must exist before the call, since they stand in for the streams it writes to.
  platform::ConsoleCapture console;
  platform::DebugOutputCapture debug;
  const RegistrationResponse result = ReadRegistrationResponse(Datagram(c.text));
  EXPECT_EQ(result.accepted, c.accepted);
  EXPECT_EQ(result.directAddress, c.address);
  EXPECT_EQ(result.directPort, c.port);
  EXPECT_EQ(console.out(), c.out);
  if (c.errExact) {
    EXPECT_EQ(console.err(), c.errPrefix);
  } else {
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the prefix is there.
    EXPECT_EQ(console.err().rfind(c.errPrefix, 0), 0u) << console.err();
    EXPECT_EQ(console.err().back(), '\n');
  }
  // Expected in every case, refused answers included, so this text can't depend on how parsing
  // goes.
  EXPECT_EQ(debug.text(), "App Registration Response Packet");
}

// Stops before the library's error number, so any kind of parse error matches.
const std::string kParseError = "Failed to parse Registration Response JSON: [json.exception.parse_error.";
// Goes with accepted answers: a null, an array or an object lacking either member gives this line
// and no endpoint.
const std::string kInvalidTarget = "Invalid target IP address or Port not found in response\n";

// The port is read from its JSON text, and the "Received IP" line is printed before that
// conversion. So 4550.0 is printed as it stands and read as 4550, while the string "4550" keeps
// its quotes, fails at the first one and is refused after the line has appeared. Numbers outside
// 16 bits wrap: 65536 gives 0 and -1 gives 65535. Parsing starts at the first brace and must reach
// the end of the datagram, so in InsideAnArray the opening bracket is skipped and the closing one
// is left over as an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadingRegistrationResponse,
    ::testing::Values(
        ResponseCase{"EmptyObject", "{}", true, std::nullopt, std::nullopt, "", ""},
        ResponseCase{"DirectEndpoint", R"({"DirectAttempt":{"HV_IP":"10.0.0.2","HV_Port":4550}})", true,
                     u"10.0.0.2", 4550, "Received IP: 10.0.0.2 and Port: 4550\n", ""},
        ResponseCase{"BytesBeforeTheBraceAreSkipped", "xyz \x01{\"DirectAttempt\":{\"HV_IP\":\"1.2.3.4\",\"HV_Port\":9}}",
                     true, u"1.2.3.4", 9, "Received IP: 1.2.3.4 and Port: 9\n", ""},
        ResponseCase{"OtherMembersIgnored",
                     R"({"x":[1,2],"DirectAttempt":{"HV_Port":7,"HV_IP":"h","extra":null}})", true, u"h", 7,
                     "Received IP: h and Port: 7\n", ""},
        ResponseCase{"NullDirectAttempt", R"({"DirectAttempt":null})", true, std::nullopt, std::nullopt, "",
                     kInvalidTarget},
        ResponseCase{"DirectAttemptArray", R"({"DirectAttempt":["1.2.3.4",4550]})", true, std::nullopt,
                     std::nullopt, "", kInvalidTarget},
        ResponseCase{"PortMissing", R"({"DirectAttempt":{"HV_IP":"1.2.3.4"}})", true, std::nullopt, std::nullopt, "",
                     kInvalidTarget},
        ResponseCase{"AddressMissing", R"({"DirectAttempt":{"HV_Port":4550}})", true, std::nullopt, std::nullopt,
                     "", kInvalidTarget},
        // The address is taken before the port fails: the caller applies it, yet the answer is refused.
        ResponseCase{"StringPort", R"({"DirectAttempt":{"HV_IP":"10.0.0.2","HV_Port":"4550"}})", false,
                     u"10.0.0.2", std::nullopt, "Received IP: 10.0.0.2 and Port: \"4550\"\n",
                     "Error handling Registration Response: invalid stoi argument\n"},
        ResponseCase{"HugePort", R"({"DirectAttempt":{"HV_IP":"10.0.0.2","HV_Port":99999999999}})", false,
                     u"10.0.0.2", std::nullopt, "Received IP: 10.0.0.2 and Port: 99999999999\n",
                     "Error handling Registration Response: stoi argument out of range\n"},
        ResponseCase{"FractionalPort", R"({"DirectAttempt":{"HV_IP":"10.0.0.2","HV_Port":4550.0}})", true,
                     u"10.0.0.2", 4550, "Received IP: 10.0.0.2 and Port: 4550.0\n", ""},
        ResponseCase{"PortWrapsHigh", R"({"DirectAttempt":{"HV_IP":"a","HV_Port":65536}})", true, u"a", 0,
                     "Received IP: a and Port: 65536\n", ""},
        ResponseCase{"PortWrapsLow", R"({"DirectAttempt":{"HV_IP":"a","HV_Port":-1}})", true, u"a", 65535,
                     "Received IP: a and Port: -1\n", ""},
        ResponseCase{"AddressNotAString", R"({"DirectAttempt":{"HV_IP":10,"HV_Port":4550}})", false, std::nullopt,
                     std::nullopt, "",
                     "Error handling Registration Response: [json.exception.type_error.302] type must be string, "
                     "but is number\n"},
        ResponseCase{"NonAsciiAddress", "{\"DirectAttempt\":{\"HV_IP\":\"h\xC3\xA9\",\"HV_Port\":1}}", true,
                     u"h\u00e9", 1, "Received IP: h\xC3\xA9 and Port: 1\n", ""},
        ResponseCase{"TrailingWhitespace", "{} \r\n\t", true, std::nullopt, std::nullopt, "", ""},
        ResponseCase{"TrailingGarbage", "{} x", false, std::nullopt, std::nullopt, "", kParseError, false},
        ResponseCase{"TwoObjects", "{}{}", false, std::nullopt, std::nullopt, "", kParseError, false},
        ResponseCase{"InsideAnArray", R"([{"DirectAttempt":{"HV_IP":"a","HV_Port":1}}])", false, std::nullopt,
                     std::nullopt, "", kParseError, false},
        ResponseCase{"NoBraceAtAll", "", false, std::nullopt, std::nullopt, "", kParseError, false},
        ResponseCase{"Malformed", "{\"DirectAttempt\":", false, std::nullopt, std::nullopt, "", kParseError, false},
        ResponseCase{"NumberOverflow", "{\"a\":1e999}", false, std::nullopt, std::nullopt, "",
                     "Failed to parse Registration Response JSON: [json.exception.", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadingRegistrationResponse, CodeByteAloneIsAParseError) {
  platform::ConsoleCapture console;
  // With nothing after the code byte the parser gets empty text, which must end in a refusal and a
  // message, not in an exception reaching the caller.
  EXPECT_FALSE(ReadRegistrationResponse(Bytes{4}).accepted);
  EXPECT_EQ(console.err().rfind("Failed to parse Registration Response JSON: ", 0), 0u);
}

}  // namespace
}  // namespace Vellicor
