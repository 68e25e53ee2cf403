// Serialises a node as XML text: no declaration added, no indentation. Text escapes "&", "<" and
// ">", and writes carriage returns and other control characters as character references, so that
// a parser, which folds line ends, hands every value back unchanged. Attribute values also escape
// quotes, tabs and line feeds for the same reason.
#include <string>

#include "platform/data/xml/DocumentImpl.h"

namespace platform::xml::detail {
namespace {

void AppendCharacterReference(std::string& out, unsigned char c) {
  out += "&#";
  out += std::to_string(static_cast<unsigned>(c));
  out += ';';
}

void AppendEscaped(std::string& out, const char* text, bool attribute) {
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      case '\n':
      case '\t':
        if (attribute) AppendCharacterReference(out, static_cast<unsigned char>(c));
        else out += c;
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) AppendCharacterReference(out, static_cast<unsigned char>(c));
        else out += c;
    }
  }
}

void AppendAttributes(std::string& out, pugi::xml_node node) {
  for (pugi::xml_attribute a : node.attributes()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendEscaped(out, a.value(), true);
    out += '"';
  }
}

void AppendCData(std::string& out, const std::string& value) {
  // "]]>" cannot stand inside one CDATA section: split it across two.
  out += "<![CDATA[";
  std::size_t start = 0;
  for (std::size_t end; (end = value.find("]]>", start)) != std::string::npos; start = end + 2) {
    out.append(value, start, end + 2 - start);
    out += "]]><![CDATA[";
  }
  out.append(value, start, std::string::npos);
  out += "]]>";
}

void Write(const DocumentImpl& document, std::string& out, pugi::xml_node node) {
  switch (node.type()) {
    case pugi::node_document:
      for (pugi::xml_node child : document.VisibleChildren(node)) Write(document, out, child);
      break;
    case pugi::node_element:
      out += '<';
      out += node.name();
      AppendAttributes(out, node);
      if (!node.first_child()) {
        out += "/>";
      } else {
        out += '>';
        for (pugi::xml_node child : node.children()) Write(document, out, child);
        out += "</";
        out += node.name();
        out += '>';
      }
      break;
    case pugi::node_pcdata:
      AppendEscaped(out, node.value(), false);
      break;
    case pugi::node_cdata:
      AppendCData(out, node.value());
      break;
    case pugi::node_comment:
      out += "<!--";
      out += node.value();
      out += "-->";
      break;
    case pugi::node_pi:
      out += "<?";
      out += node.name();
      if (*node.value()) {
        out += ' ';
        out += node.value();
      }
      out += "?>";
      break;
    case pugi::node_declaration:
      out += "<?xml";
      AppendAttributes(out, node);
      out += "?>";
      break;
    case pugi::node_doctype:
      out += "<!DOCTYPE ";
      out += node.value();
      out += '>';
      break;
    case pugi::node_null:
      break;
  }
}

}  // namespace

std::string WriteXml(const DocumentImpl& document, pugi::xml_node node) {
  std::string out;
  Write(document, out, node);
  return out;
}

}  // namespace platform::xml::detail
