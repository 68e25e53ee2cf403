/*
 * Exercises the XML document and its nodes by loading text or building trees by hand, then
 * comparing the serialised text, the child names and the errors raised. Elements are created by a
 * document and show up in its output only once appended. Document copies share one tree, and node
 * handles outlive their removal from it. Several tests end by serialising again, to prove that a
 * refused operation left the tree as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/data/xml/XmlDocument.h"
#include "platform/foundation/PlatformError.h"

using platform::PlatformError;
using platform::xml::XmlDocument;
using platform::xml::XmlElement;
using platform::xml::XmlNode;

namespace {

// Lists one level only, in document order. Text and comment nodes appear under their "#" names, so
// the result shows node kinds as well as element names.
std::vector<std::u16string> ChildNames(const XmlNode& node) {
  std::vector<std::u16string> names;
  auto children = node.ChildNodes();
  for (std::uint32_t i = 0; i < children.Size(); ++i) names.push_back(children.Item(i).NodeName());
  return names;
}

XmlDocument Loaded(std::u16string_view text) {
  XmlDocument doc;
  // Malformed text raises here, so a caller that expects an error must wrap the whole call to
  // Loaded.
  doc.LoadXml(text);
  return doc;
}

template <class F>
PlatformError CaughtError(F&& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    return e;
  }
  // The failure is recorded without ending the test; the S_OK returned next then also differs from
  // the code the caller expects.
  ADD_FAILURE() << "no PlatformError raised";
  return PlatformError(platform::S_OK, std::u16string());
}

}  // namespace

TEST(XmlDocument, TextValuesRoundTripThroughSerialisation) {
  // Each value is awkward in its own way. The literal "&amp;" must come back as five characters,
  // not as "&". XML parsers turn a raw carriage return into a line feed, so one survives only if
  // written as a character reference. U+0001 and U+001F lie outside what XML 1.0 permits, yet must
  // round trip here.
  const std::u16string values[] = {u"<",          u"&",           u"\"quoted\" and 'single'", u"a<b&c>d&amp;",
                                   u"]]>",        u"line\r\nbreak\r", u"tab\tand\nnewline",     u"p\u00e4ss \u20ac \U0001F510",
                                   u"  spaced  ", u"\x01\x1f",     u""};
  for (const auto& value : values) {
    XmlDocument doc;
    XmlElement root = doc.CreateElement(u"HVVPN-config");
    doc.AppendChild(root);
    XmlElement password = doc.CreateElement(u"password");
    // The text is set while the element is still outside the tree; appending it must bring the
    // text along.
    password.InnerText(value);
    root.AppendChild(password);
    const std::u16string text = doc.GetXml();

    XmlDocument reread = Loaded(text);
    XmlNode first = reread.FirstChild();
    ASSERT_EQ(first.NodeName(), u"HVVPN-config") << platform::ToUtf8(text);
    // For the empty value the element has no text to read, and InnerText must give an empty
    // string.
    EXPECT_EQ(first.FirstChild().InnerText(), value) << platform::ToUtf8(text);
  }
}

TEST(XmlDocument, TextWithANulCharacterIsRefusedNotCut) {
  XmlDocument doc;
  XmlElement root = doc.CreateElement(u"HVVPN-config");
  doc.AppendChild(root);
  root.InnerText(u"kept");
  // The explicit length of 9 is 4 + 1 + 4. Without it the string would end at the NUL and the test
  // would pass just "pass".
  const std::u16string withNul(u"pass\0word", 9);
  EXPECT_THROW(root.InnerText(withNul), PlatformError);
  // The refusal must come before the old text is removed, or the element would be left empty.
  EXPECT_EQ(root.InnerText(), u"kept");
  EXPECT_EQ(doc.GetXml(), u"<HVVPN-config>kept</HVVPN-config>");
}

TEST(XmlDocument, GetXmlWritesNoDeclarationNoIndentationAndEscapes) {
  XmlDocument doc;
  XmlElement root = doc.CreateElement(u"HVVPN-config");
  doc.AppendChild(root);
  for (auto [name, value] : {std::pair{u"port", u"4550"}, std::pair{u"password", u"<&\">"}, std::pair{u"route", u""}}) {
    XmlElement e = doc.CreateElement(name);
    e.InnerText(value);
    root.AppendChild(e);
  }
  // In element text "<", "&" and ">" are escaped while the double quote stays as it is. Empty text
  // leaves the element without children, so it is written as a self-closing tag.
  EXPECT_EQ(doc.GetXml(), u"<HVVPN-config><port>4550</port><password>&lt;&amp;\"&gt;</password><route/></HVVPN-config>");
  // Called on a node, GetXml writes that node's subtree and not the whole document.
  EXPECT_EQ(root.FirstChild().GetXml(), u"<port>4550</port>");
}

TEST(XmlDocument, LoadedDeclarationIsKeptButNeverAdded) {
  EXPECT_EQ(Loaded(u"<?xml version=\"1.0\"?><a>x</a>").GetXml(), u"<?xml version=\"1.0\"?><a>x</a>");
  // The attribute value is decoded on loading and escaped again on writing. The comment,
  // processing instruction and CDATA section must survive as what they are: a CDATA section turned
  // into plain text would come out as "&lt;e&gt;".
  EXPECT_EQ(Loaded(u"<a b=\"1&amp;2\"><!--c--><?pi d?><![CDATA[<e>]]></a>").GetXml(),
            u"<a b=\"1&amp;2\"><!--c--><?pi d?><![CDATA[<e>]]></a>");
}

TEST(XmlDocument, FirstChildIsWhateverStandsFirst) {
  struct Case {
    std::u16string text;
    std::u16string firstName;
  };
  // A caller that takes the first child for the root element gets the declaration, a comment or an
  // instruction in some of these rows. DocumentElement skips them.
  const Case cases[] = {
      {u"<HVVPN-config><port>1</port></HVVPN-config>", u"HVVPN-config"},
      {u"<?xml version=\"1.0\" encoding=\"utf-8\"?><HVVPN-config/>", u"xml"},
      {u"<!-- settings --><HVVPN-config/>", u"#comment"},
      {u"<?settings v1?><HVVPN-config/>", u"settings"},
      {u"\n  <HVVPN-config/>\n", u"HVVPN-config"},  // blanks outside the document element are no nodes
      {u"<hvvpn-config/>", u"hvvpn-config"},           // names keep their letter case
  };
  for (const auto& c : cases) {
    XmlDocument doc = Loaded(c.text);
    EXPECT_EQ(doc.FirstChild().NodeName(), c.firstName) << platform::ToUtf8(c.text);
    // The search is case-sensitive, so only the lower-case row contains "hvvpn" and expects the
    // lower-case name.
    EXPECT_EQ(doc.DocumentElement().NodeName(), c.text.find(u"hvvpn") != std::u16string::npos ? u"hvvpn-config" : u"HVVPN-config");
  }
}

TEST(XmlDocument, ChildNodesIncludeTextNodes) {
  // The blanks before port and before the comment are text nodes of their own. The comment and x
  // touch, so no text node stands between them, which makes six children in all.
  XmlDocument doc = Loaded(u"<r>\n  <port>1</port>\n  <!--c--><x>y</x>tail</r>");
  XmlNode root = doc.FirstChild();
  EXPECT_EQ(ChildNames(root),
            (std::vector<std::u16string>{u"#text", u"port", u"#text", u"#comment", u"x", u"#text"}));
  EXPECT_EQ(root.ChildNodes().Item(0).InnerText(), u"\n  ");
  // Joined from the text of all levels in order: the blanks, "1", the blanks again, "y" from
  // inside x, and "tail".
  EXPECT_EQ(root.InnerText(), u"\n  1\n  ytail");  // comments are no text
  // The last index is 5; one past it gives a null node instead of an error.
  EXPECT_FALSE(root.ChildNodes().Item(6));
  EXPECT_EQ(ChildNames(doc), (std::vector<std::u16string>{u"r"}));
  EXPECT_EQ(doc.NodeName(), u"#document");
}

TEST(XmlDocument, MalformedTextRaisesTheParserMessage) {
  struct Case {
    std::u16string text;
    std::string expected;  // part of the message
  };
  // Columns count from 1. In "<a><b></a>" the closing tag starts at column 7 and its name at
  // column 9, where the mismatch is reported. In "<a>x&#0;" the reference starts at column 5.
  const Case cases[] = {
      {u"", "No document element found"},
      {u"not xml at all", "Text is not allowed at the top level"},
      {u"<a><b></a>", "Start-end tags mismatch (line 1, column 9)"},
      {u"<a>\n<b", "line 2"},
      {u"<a>", "Start-end tags mismatch"},
      {u"<a/><b/>", "Only one top level element"},
      {u"<a>x</a>tail", "Text is not allowed at the top level"},
      {u"<!--c--><?xml version=\"1.0\"?><a/>", "XML declaration is allowed only at the start"},
      {u"<a>1 < 2</a>", "line 1"},
      // pugixml would end the text at the NUL and drop the rest silently.
      {u"<a>x&#0;&lt;y</a>", "character reference to U+0000 is not allowed (line 1, column 5)"},
      {u"<a b=\"&#x000;\"/>", "character reference to U+0000"},
  };
  for (const auto& c : cases) {
    PlatformError e = CaughtError([&] { Loaded(c.text); });
    EXPECT_EQ(e.code(), platform::E_INVALIDARG) << c.expected;
    // Only a part is compared, so rows without a position do not depend on where the parser
    // reports the error.
    EXPECT_NE(e.messageUtf8().find(c.expected), std::string::npos) << e.messageUtf8();
  }
}

TEST(XmlDocument, NulReferencesOutsideContentStayText) {
  // Comments, CDATA sections and the document type are not decoded: "&#0;" there is plain text.
  XmlDocument doc = Loaded(u"<!DOCTYPE a [<!ENTITY e \"&#0;\">]><!--&#0;--><a><![CDATA[&#0;]]>&#48;</a>");
  // The CDATA section contributes its four characters undecoded and "&#48;" decodes to "0", which
  // gives "&#0;0".
  EXPECT_EQ(doc.DocumentElement().InnerText(), u"&#0;0");
  // Loading the output and writing it again must change nothing, so the undecoded references have
  // to pass the NUL check a second time.
  EXPECT_EQ(Loaded(doc.GetXml()).GetXml(), doc.GetXml());
}

TEST(XmlDocument, FailedLoadKeepsTheDocumentAndSecondLoadReplacesIt) {
  XmlDocument doc = Loaded(u"<!--one--><first>1</first>");
  // Taken before both loads, to see what becomes of a handle when its document is replaced.
  XmlNode oldRoot = doc.DocumentElement();
  // The element is never closed, so parsing fails after it has begun; the old content must still
  // be in place.
  EXPECT_THROW(doc.LoadXml(u"<broken>"), PlatformError);
  EXPECT_EQ(doc.GetXml(), u"<!--one--><first>1</first>");

  XmlDocument copy = doc;  // copies share the document
  doc.LoadXml(u"<second>2</second>");
  // The copy was made before the second load and still shows the new content, so it is no
  // snapshot.
  EXPECT_EQ(copy.GetXml(), u"<second>2</second>");
  EXPECT_EQ(ChildNames(copy), (std::vector<std::u16string>{u"second"}));
  // A handle from the first load stays usable, detached from the document.
  EXPECT_EQ(oldRoot.NodeName(), u"first");
  EXPECT_EQ(oldRoot.InnerText(), u"1");
}

TEST(XmlNode, SettingInnerTextReplacesAllChildren) {
  XmlDocument doc = Loaded(u"<a><b>x</b>y<!--c--></a>");
  XmlNode a = doc.FirstChild();
  // Kept so that the child can be examined and reused after the next line removes it.
  XmlNode b = a.FirstChild();
  a.InnerText(u"z");
  EXPECT_EQ(ChildNames(a), (std::vector<std::u16string>{u"#text"}));
  EXPECT_EQ(doc.GetXml(), u"<a>z</a>");
  EXPECT_EQ(b.InnerText(), u"x");  // the replaced child is detached, not destroyed
  a.InnerText(u"");
  // Empty text must add no text node at all, not an empty one; otherwise the size would be 1.
  EXPECT_EQ(a.ChildNodes().Size(), 0u);
  EXPECT_EQ(doc.GetXml(), u"<a/>");
  a.AppendChild(b);  // a detached node can be put back
  EXPECT_EQ(doc.GetXml(), u"<a><b>x</b></a>");
  // The document node itself takes no text, in line with text being refused at the top level.
  EXPECT_THROW(doc.InnerText(u"x"), PlatformError);
}

TEST(XmlNode, NewElementsStayOutOfTheTreeUntilAppended) {
  XmlDocument doc;
  XmlElement e = doc.CreateElement(u"Port");
  EXPECT_EQ(e.TagName(), u"Port");
  // Null handles convert to false: creating an element does not make it the first child or the
  // document element.
  EXPECT_FALSE(doc.FirstChild());
  EXPECT_FALSE(doc.DocumentElement());
  EXPECT_EQ(doc.GetXml(), u"");
  // AppendChild returns the node it was given, and handles to the same node compare equal.
  EXPECT_EQ(doc.AppendChild(e), e);
  EXPECT_EQ(doc.DocumentElement(), e);
  EXPECT_EQ(doc.GetXml(), u"<Port/>");
}

TEST(XmlNode, InvalidOperationsRaiseErrors) {
  XmlDocument doc = Loaded(u"<a><b>text</b></a>");
  XmlNode a = doc.FirstChild();
  XmlNode b = a.FirstChild();
  XmlNode text = b.FirstChild();
  // Supplies an element that belongs to a different document, which a must refuse to adopt.
  XmlDocument other;
  struct Case {
    const char* what;
    // Run later, in the loop, against the shared document captured by reference. A row that
    // changed the tree would spoil the rows after it.
    std::function<void()> call;
    platform::HRESULT code;
  };
  // Misplaced nodes and bad names give E_INVALIDARG, while a null handle gives E_POINTER both as
  // the target of a call and as its argument.
  const Case cases[] = {
      {"node of another document", [&] { a.AppendChild(other.CreateElement(u"x")); }, platform::E_INVALIDARG},
      {"second top-level element", [&] { doc.AppendChild(doc.CreateElement(u"x")); }, platform::E_INVALIDARG},
      {"text at the top level", [&] { doc.AppendChild(text); }, platform::E_INVALIDARG},
      {"ancestor into descendant", [&] { b.AppendChild(a); }, platform::E_INVALIDARG},
      {"child into text", [&] { text.AppendChild(doc.CreateElement(u"x")); }, platform::E_INVALIDARG},
      {"empty name", [&] { doc.CreateElement(u""); }, platform::E_INVALIDARG},
      {"name with blank", [&] { doc.CreateElement(u"a b"); }, platform::E_INVALIDARG},
      {"name with digit first", [&] { doc.CreateElement(u"1a"); }, platform::E_INVALIDARG},
      {"name with markup", [&] { doc.CreateElement(u"a<b"); }, platform::E_INVALIDARG},
      {"null node", [&] { XmlNode().NodeName(); }, platform::E_POINTER},
      {"null child", [&] { a.AppendChild(XmlNode()); }, platform::E_POINTER},
  };
  for (const auto& c : cases) EXPECT_EQ(CaughtError(c.call).code(), c.code) << c.what;
  EXPECT_EQ(doc.GetXml(), u"<a><b>text</b></a>");  // nothing changed
}
