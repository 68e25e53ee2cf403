#include "platform/data/xml/XmlDocument.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/data/xml/DocumentImpl.h"
#include "platform/foundation/PlatformError.h"

namespace platform::xml {
namespace {

using detail::NodeAccess;

// The text is parsed as a fragment so that pugixml keeps what it would otherwise drop silently at
// the top level (stray text, a second element); the top level is then checked here.
constexpr unsigned kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment;

bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// "(line L, column C)" for a byte offset into the UTF-8 text; columns count UTF-16 units.
std::string Position(std::string_view text, std::ptrdiff_t offset) {
  const auto at = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size())));
  const std::string_view before = text.substr(0, at);
  const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  std::size_t line = 1;
  for (char c : before) line += c == '\n' ? 1 : 0;
  const std::size_t column = FromUtf8(before.substr(lineStart)).size() + 1;
  return "(line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

[[noreturn]] void Malformed(std::string_view text, std::string_view description, std::ptrdiff_t offset) {
  throw PlatformError(E_INVALIDARG, "Invalid XML: " + std::string(description) + " " + Position(text, offset));
}

// Where a top-level node starts in the text: its "<" (pugixml records where name or value begin).
std::ptrdiff_t NodeStart(std::string_view text, pugi::xml_node node) {
  std::ptrdiff_t offset = node.offset_debug();
  if (node.type() == pugi::node_pcdata || offset < 0) return offset;
  const std::size_t open = text.rfind('<', static_cast<std::size_t>(offset));
  return open == std::string_view::npos ? offset : static_cast<std::ptrdiff_t>(open);
}

// Checks what pugixml accepts but XML does not allow at the top level, and returns the top-level
// nodes to keep (blank text between them is no node of the document).
std::vector<pugi::xml_node> CheckTopLevel(std::string_view text, const pugi::xml_document& parsed) {
  std::vector<pugi::xml_node> kept;
  bool sawElement = false;
  bool sawContent = false;  // anything at all before, blank text included
  for (pugi::xml_node node : parsed.children()) {
    switch (node.type()) {
      case pugi::node_pcdata:
        if (!IsBlank(node.value())) Malformed(text, "Text is not allowed at the top level of the document", NodeStart(text, node));
        sawContent = true;
        continue;
      case pugi::node_cdata:
        Malformed(text, "Text is not allowed at the top level of the document", NodeStart(text, node));
      case pugi::node_declaration:
        if (sawContent) Malformed(text, "The XML declaration is allowed only at the start of the document", NodeStart(text, node));
        break;
      case pugi::node_doctype:
        if (sawElement) Malformed(text, "The document type must come before the document element", NodeStart(text, node));
        break;
      case pugi::node_element:
        if (sawElement) Malformed(text, "Only one top level element is allowed in an XML document", NodeStart(text, node));
        sawElement = true;
        break;
      default:
        break;
    }
    sawContent = true;
    kept.push_back(node);
  }
  if (!sawElement) Malformed(text, "No document element found", static_cast<std::ptrdiff_t>(text.size()));
  return kept;
}

// pugixml turns "&#0;" into a NUL, which ends its string there: the rest of that text would be
// lost without a word (and U+0000 is no XML character anyway). Such a reference in content or in
// an attribute value is refused; comments, CDATA sections, processing instructions and the
// document type keep their text as it is, so they are skipped.
void RefuseNulReferences(std::string_view text) {
  const auto skipPast = [&](std::size_t from, std::string_view end) {
    const std::size_t at = text.find(end, from);
    return at == std::string_view::npos ? text.size() : at + end.size();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 4, "<!--") == 0) {
      i = skipPast(i + 4, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = skipPast(i + 9, "]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      i = skipPast(i + 2, "?>");
    } else if (text.compare(i, 2, "<!") == 0) {  // the document type, with its internal subset
      const std::size_t subset = text.find_first_of("[>", i);
      i = subset != std::string_view::npos && text[subset] == '[' ? skipPast(skipPast(subset, "]"), ">")
                                                                  : skipPast(i + 2, ">");
    } else if (text.compare(i, 2, "&#") == 0) {
      std::size_t j = i + 2;
      const bool hex = j < text.size() && text[j] == 'x';
      if (hex) ++j;
      const std::size_t digits = j;
      bool zero = true;
      for (; j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j])) != 0 : text[j] >= '0' && text[j] <= '9'); ++j) {
        zero = zero && text[j] == '0';
      }
      if (j > digits && j < text.size() && text[j] == ';' && zero) {
        Malformed(text, "A character reference to U+0000 is not allowed", static_cast<std::ptrdiff_t>(i));
      }
      i = j;
    } else {
      ++i;
    }
  }
}

bool IsNameStart(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u':' || c >= 0x80; }
bool IsNameChar(char16_t c) { return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.'; }

bool IsXmlName(std::u16string_view name) {
  if (name.empty() || !IsNameStart(name.front())) return false;
  for (char16_t c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

}  // namespace

XmlDocument::XmlDocument() {
  document_ = std::make_shared<detail::DocumentImpl>();
  node_ = document_->document.internal_object();
}

void XmlDocument::LoadXml(std::u16string_view text) {
  const std::string utf8 = ToUtf8(text);
  RefuseNulReferences(utf8);
  pugi::xml_document parsed;
  const pugi::xml_parse_result result = parsed.load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) Malformed(utf8, result.description(), result.offset);
  const std::vector<pugi::xml_node> content = CheckTopLevel(utf8, parsed);

  detail::DocumentImpl& impl = *document_;
  for (pugi::xml_node old : impl.VisibleChildren(impl.document)) impl.Detach(old);
  for (pugi::xml_node node : content) {
    if (!impl.document.append_copy(node)) throw PlatformError(E_OUTOFMEMORY, "Out of memory loading the XML document.");
  }
}

XmlElement XmlDocument::CreateElement(std::u16string_view tagName) {
  if (!IsXmlName(tagName)) throw PlatformError(E_INVALIDARG, "Invalid XML element name: " + ToUtf8(tagName));
  const std::string name = ToUtf8(tagName);
  pugi::xml_node element = document_->document.append_child(name.c_str());
  if (!element) throw PlatformError(E_OUTOFMEMORY, "Out of memory creating an XML element.");
  document_->Detach(element);
  return NodeAccess::Element(document_, element);
}

XmlElement XmlDocument::DocumentElement() const {
  for (pugi::xml_node node : document_->VisibleChildren(document_->document)) {
    if (node.type() == pugi::node_element) return NodeAccess::Element(document_, node);
  }
  return XmlElement();
}

}  // namespace platform::xml
