/*
 * Checks the XML text that carries the tunnel settings to the plug-in, in both directions.
 * BuildSettingsDocument writes the settings, ReadSettingsDocument applies a text to settings
 * already held, and MaskedSettingsText gives a copy fit for the debug output. A local reader,
 * ReadBack, stands in for the plug-in on the writing tests, so that the writer is not judged by
 * its own counterpart.
 */
#include "Vellicor/module/SettingsDocument.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/data/xml/XmlDocument.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/Text.h"

namespace module_test {
namespace {

using platform::hstring;

// Reads a serialised document back the way the plug-in does: the first child of the loaded
// document must be "HVVPN-config"; its children are visited in order and matched by whole name.
std::map<hstring, hstring> ReadBack(const hstring& text) {
  platform::xml::XmlDocument document;
  document.LoadXml(text);
  std::map<hstring, hstring> values;
  platform::xml::XmlNode first = document.FirstChild();
  // A wrong first node gives an empty map instead of an error; the at() lookups of the tests then
  // throw, so the mismatch still shows.
  if (!first || first.NodeName() != u"HVVPN-config") return values;
  platform::xml::XmlNodeList children = first.ChildNodes();
  for (std::uint32_t index = 0; index < children.Size(); ++index) {
    platform::xml::XmlNode child = children.Item(index);
    // A repeated name overwrites the earlier value, so the last one wins here as well.
    values[child.NodeName()] = child.InnerText();
  }
  return values;
}

// Keeps order and repetitions, which the map from ReadBack loses.
std::vector<hstring> ChildNames(const platform::xml::XmlDocument& document) {
  std::vector<hstring> names;
  platform::xml::XmlNodeList children = document.DocumentElement().ChildNodes();
  for (std::uint32_t index = 0; index < children.Size(); ++index) names.push_back(children.Item(index).NodeName());
  return names;
}

// Unset values are written as empty elements, not left out. A reader keeps what it holds for an
// absent element, so leaving one out would let an old value live on.
TEST(SettingsDocumentTest, UnsetSettingsGiveSevenElementsInOrderSixEmptyAndDirectZero) {
  const platform::xml::XmlDocument document = Vellicor::BuildSettingsDocument({});
  EXPECT_EQ(document.FirstChild().NodeName(), u"HVVPN-config") << "nothing may stand before the document element";
  EXPECT_EQ(ChildNames(document),
            (std::vector<hstring>{u"port", u"password", u"hostname", u"route", u"routeSubnet", u"direct", u"macAddress"}));

  const auto values = ReadBack(document.GetXml());
  for (const char16_t* name : {u"port", u"password", u"hostname", u"route", u"routeSubnet", u"macAddress"}) {
    EXPECT_EQ(values.at(name), u"") << platform::ToUtf8(name);
  }
  EXPECT_EQ(values.at(u"direct"), u"0");
}

struct RoundTripCase {
  const char* name;
  hstring password;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class SettingsRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Every field gets its own distinct value, so two swapped elements would be noticed.
TEST_P(SettingsRoundTripTest, EveryValueComesBackUnchanged) {
  Vellicor::TunnelSettings settings;
  settings.hostname = u"vpn.example.org";
  settings.port = u" 9000";  // not validated or trimmed on the writing side
  settings.macAddress = u"aa:bb:cc:dd:ee:ff";
  settings.password = GetParam().password;
  settings.route = u"10.0.0.0";
  settings.routeSubnet = u"255.0.0.0";
  settings.direct = true;

  const auto values = ReadBack(Vellicor::BuildSettingsDocument(settings).GetXml());
  EXPECT_EQ(values.at(u"password"), settings.password);
  EXPECT_EQ(values.at(u"hostname"), settings.hostname);
  EXPECT_EQ(values.at(u"port"), settings.port);
  EXPECT_EQ(values.at(u"macAddress"), settings.macAddress);
  EXPECT_EQ(values.at(u"route"), settings.route);
  EXPECT_EQ(values.at(u"routeSubnet"), settings.routeSubnet);
  EXPECT_EQ(values.at(u"direct"), u"1");
}

// These passwords contain characters that XML treats specially. "a&amp;b&" is the subtle one: its
// ampersands must be escaped once more, as a&amp;amp;b&amp;, or it would come back as "a&b&" or
// not load at all.
INSTANTIATE_TEST_SUITE_P(Passwords, SettingsRoundTripTest,
                         ::testing::Values(RoundTripCase{"LessThan", u"a<b"}, RoundTripCase{"Ampersand", u"a&amp;b&"},
                                           RoundTripCase{"Quotes", u"say \"hi\" 'there'"},
                                           RoundTripCase{"MarkupLike", u"<password>x</password>]]>"},
                                           RoundTripCase{"NonAscii", u"pässwörd\u20ac"}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST(SettingsDocumentTest, MaskedCopyHidesThePasswordAndLeavesTheDocumentAlone) {
  Vellicor::TunnelSettings settings;
  settings.hostname = u"vpn.example.org";
  settings.password = u"s3cret<&>";
  const platform::xml::XmlDocument document = Vellicor::BuildSettingsDocument(settings);
  // Taken before masking, so that the later comparison reveals a mask applied to the document
  // itself. The start sequence needs the unmasked document afterwards for the profile.
  const hstring original = document.GetXml();

  const hstring masked = Vellicor::MaskedSettingsText(document);
  const auto maskedValues = ReadBack(masked);
  EXPECT_EQ(maskedValues.at(u"password"), Vellicor::kPasswordMask);
  EXPECT_EQ(maskedValues.at(u"hostname"), u"vpn.example.org");
  // Looks for the plain beginning of the password only, because "<&>" would appear in escaped form
  // and a search for the full text could miss a leak.
  EXPECT_EQ(masked.find(u"s3cret"), hstring::npos);

  EXPECT_EQ(document.GetXml(), original);
  EXPECT_EQ(ReadBack(original).at(u"password"), settings.password);
}

// Passwords of one character, of many and of none give the same text, so the mask tells neither
// the length nor whether a password is set.
TEST(SettingsDocumentTest, MaskDoesNotDependOnThePassword) {
  Vellicor::TunnelSettings shortPassword;
  shortPassword.password = u"x";
  Vellicor::TunnelSettings longPassword;
  longPassword.password = u"a much longer password than the mask";
  EXPECT_EQ(Vellicor::MaskedSettingsText(Vellicor::BuildSettingsDocument(shortPassword)),
            Vellicor::MaskedSettingsText(Vellicor::BuildSettingsDocument(longPassword)));
  EXPECT_EQ(Vellicor::MaskedSettingsText(Vellicor::BuildSettingsDocument({})),
            Vellicor::MaskedSettingsText(Vellicor::BuildSettingsDocument(longPassword)));
}

struct ReadCase {
  const char* name;
  hstring text;
  hstring port, password;  // expected after reading over held values "1" and "old"
  bool direct;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadSettingsDocumentTest : public ::testing::TestWithParam<ReadCase> {};

// The held values differ from what the documents contain, which makes a kept value distinguishable
// from one that was read; direct starts as true so that clearing it is visible.
TEST_P(ReadSettingsDocumentTest, ReadsByTheDocumentRules) {
  Vellicor::TunnelSettings held;
  held.port = u"1";
  held.password = u"old";
  held.direct = true;
  Vellicor::ReadSettingsDocument(GetParam().text, held);
  EXPECT_EQ(held.port, GetParam().port);
  EXPECT_EQ(held.password, GetParam().password);
  EXPECT_EQ(held.direct, GetParam().direct);
}

// In the first case the port goes from "1" to "7" and then to "8", and the loose "x" between the
// elements is skipped. In the second, only "1" means direct, so the word "true" clears it. A
// declaration or a root name in other case means that the first node does not match, and then all
// held values stay.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadSettingsDocumentTest,
    ::testing::Values(
        ReadCase{"AnyOrderLaterWins", u"<HVVPN-config><direct>1</direct><port>7</port>x<port>8</port></HVVPN-config>",
                 u"8", u"old", true},
        ReadCase{"AbsentKeepsAndTrueIsClear", u"<HVVPN-config><direct>true</direct></HVVPN-config>", u"1", u"old", false},
        ReadCase{"DeclarationFirstReadsNothing", u"<?xml version=\"1.0\"?><HVVPN-config><port>7</port></HVVPN-config>",
                 u"1", u"old", true},
        ReadCase{"OtherCaseReadsNothing", u"<hvvpn-config><port>7</port></hvvpn-config>", u"1", u"old", true},
        ReadCase{"EscapedPassword", u"<HVVPN-config><password>a&lt;&amp;\"</password></HVVPN-config>", u"1",
                 u"a<&\"", true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The port element is complete and only the closing root tag is lacking. The held "1" must
// survive, so nothing may be applied before the whole text has been parsed.
TEST(ReadSettingsDocumentTest, MalformedTextThrowsAndChangesNothing) {
  Vellicor::TunnelSettings held;
  held.port = u"1";
  EXPECT_THROW(Vellicor::ReadSettingsDocument(u"<HVVPN-config><port>7</port>", held), platform::PlatformError);
  EXPECT_EQ(held.port, u"1");
}

}  // namespace
}  // namespace module_test
