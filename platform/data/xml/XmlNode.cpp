/*
 * Reads and changes the pugixml nodes behind the handles; the XmlNode methods go through Require
 * to get from one to the other. Detached nodes are marked at the top level only, so a document's
 * children are listed with VisibleChildren while an element's are read straight from pugixml.
 * Setting InnerText parks old children there through Detach, and AppendChild brings a node back
 * and clears its mark. Text is UTF-16 in the interface and UTF-8 in pugixml.
 */
#include "platform/data/xml/XmlNode.h"

#include <string>

#include "platform/data/xml/DocumentImpl.h"
#include "platform/foundation/PlatformError.h"

namespace platform::xml {
namespace {

using detail::NodeAccess;

pugi::xml_node Require(const XmlNode& node) {
  if (!node) throw PlatformError(E_POINTER, "The XML node is null.");
  return NodeAccess::Raw(node);
}

// The node types that keep their text in their own value; for these InnerText reads and writes
// that value directly.
bool HoldsText(pugi::xml_node_type type) {
  return type == pugi::node_pcdata || type == pugi::node_cdata || type == pugi::node_comment || type == pugi::node_pi;
}

// Walks depth first, which gives document order. Comments and processing instructions add nothing:
// an element holding "x", a comment "y" and a child element with text "z" yields "xz".
void AppendDescendantText(const detail::DocumentImpl& document, pugi::xml_node node, std::string& out) {
  const auto children = node.type() == pugi::node_document ? document.VisibleChildren(node)
                                                           : std::vector<pugi::xml_node>(node.begin(), node.end());
  for (pugi::xml_node child : children) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      AppendDescendantText(document, child, out);
    }
  }
}

// pugixml parses a declaration into attributes and leaves it no text value, so the text is put
// together again, as in version="1.0" encoding="utf-8".
std::string DeclarationText(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_attribute a : node.attributes()) {
    if (!text.empty()) text += ' ';
    text += a.name();
    text += "=\"";
    text += a.value();
    text += '"';
  }
  return text;
}

[[noreturn]] void InvalidAppend(std::string_view why) { throw PlatformError(E_INVALIDARG, why); }

// The checks a document makes on its top-level content.
void CheckTopLevelChild(const detail::DocumentImpl& document, pugi::xml_node root, pugi::xml_node child) {
  switch (child.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
      InvalidAppend("Text is not allowed at the top level of an XML document.");
    case pugi::node_element:
      // Detached elements do not count here, so a new root can be appended after the old one was
      // detached. Leaving out child itself lets the present root be moved to the end of its own
      // document.
      for (pugi::xml_node other : document.VisibleChildren(root)) {
        if (other.type() == pugi::node_element && other != child) {
          InvalidAppend("Only one top level element is allowed in an XML document.");
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

XmlNodeType XmlNode::NodeType() const {
  switch (Require(*this).type()) {
    case pugi::node_element: return XmlNodeType::Element;
    case pugi::node_pcdata: return XmlNodeType::Text;
    case pugi::node_cdata: return XmlNodeType::CData;
    case pugi::node_pi:
    case pugi::node_declaration: return XmlNodeType::ProcessingInstruction;
    case pugi::node_comment: return XmlNodeType::Comment;
    case pugi::node_document: return XmlNodeType::Document;
    case pugi::node_doctype: return XmlNodeType::DocumentType;
    case pugi::node_null: break;
  }
  return XmlNodeType::Invalid;
}

hstring XmlNode::NodeName() const {
  pugi::xml_node node = Require(*this);
  switch (node.type()) {
    case pugi::node_pcdata: return u"#text";
    case pugi::node_cdata: return u"#cdata-section";
    case pugi::node_comment: return u"#comment";
    case pugi::node_document: return u"#document";
    case pugi::node_declaration: return u"xml";
    // The value holds everything after the DOCTYPE keyword, so the name ends at the first blank or
    // "[": "note [...]" gives "note". With neither present, find_first_of returns npos and the
    // whole value is the name.
    case pugi::node_doctype: {
      std::string_view value = node.value();
      return FromUtf8(value.substr(0, value.find_first_of(" \t\r\n[")));
    }
    default: return FromUtf8(node.name());
  }
}

hstring XmlNode::InnerText() const {
  pugi::xml_node node = Require(*this);
  if (HoldsText(node.type())) return FromUtf8(node.value());
  if (node.type() == pugi::node_declaration) return FromUtf8(DeclarationText(node));
  // Elements and documents arrive here, and also a document type, which has no children and so
  // gives an empty string.
  std::string text;
  AppendDescendantText(*document_, node, text);
  return FromUtf8(text);
}

void XmlNode::InnerText(std::u16string_view text) {
  pugi::xml_node node = Require(*this);
  // XML cannot carry U+0000, not even as a character reference, and pugixml would cut the text
  // there: a value is taken whole or refused, never shortened.
  if (text.find(u'\0') != std::u16string_view::npos) {
    throw PlatformError(E_INVALIDARG, "XML text cannot hold the character U+0000.");
  }
  const std::string utf8 = ToUtf8(text);
  if (HoldsText(node.type())) {
    if (!node.set_value(utf8.c_str())) throw PlatformError(E_OUTOFMEMORY, "Out of memory setting the XML node text.");
    return;
  }
  // Refusing other types before the loop leaves the tree unchanged on failure. The loop also
  // depends on it: Detach moves an element's child away, so first_child() advances, whereas a
  // document's child would only be marked and come up again forever.
  if (node.type() != pugi::node_element) throw PlatformError(E_INVALIDARG, "The text of this XML node cannot be set.");
  while (pugi::xml_node child = node.first_child()) document_->Detach(child);
  // With no text node added the element has no children, and GetXml writes it as an empty tag.
  if (utf8.empty()) return;
  pugi::xml_node textNode = node.append_child(pugi::node_pcdata);
  if (!textNode || !textNode.set_value(utf8.c_str())) throw PlatformError(E_OUTOFMEMORY, "Out of memory setting the XML node text.");
}

XmlNode XmlNode::FirstChild() const {
  pugi::xml_node node = Require(*this);
  if (node.type() == pugi::node_document) {
    // The first node pugixml holds may be a detached one, so first_child() would not do for a
    // document.
    auto children = document_->VisibleChildren(node);
    return children.empty() ? XmlNode() : NodeAccess::Node(document_, children.front());
  }
  return NodeAccess::Node(document_, node.first_child());
}

XmlNodeList XmlNode::ChildNodes() const {
  pugi::xml_node node = Require(*this);
  if (node.type() == pugi::node_document) return NodeAccess::List(document_, document_->VisibleChildren(node));
  // The list copies the node pointers, so later appends or removals do not change its size or
  // order.
  return NodeAccess::List(document_, std::vector<pugi::xml_node>(node.begin(), node.end()));
}

XmlNode XmlNode::AppendChild(const XmlNode& child) {
  pugi::xml_node parent = Require(*this);
  pugi::xml_node moved = Require(child);
  if (child.document_ != document_) InvalidAppend("The node belongs to another XML document.");
  if (parent.type() != pugi::node_element && parent.type() != pugi::node_document) {
    InvalidAppend("This XML node cannot have children.");
  }
  // This runs before the move, so a refused child stays where it was, still detached if it was
  // detached.
  if (parent.type() == pugi::node_document) CheckTopLevelChild(*document_, parent, moved);
  // append_move relinks the same node instead of copying it, so existing handles to it and to its
  // descendants remain valid. It returns an empty node when the child is the parent or contains
  // it.
  if (!parent.append_move(moved)) {
    InvalidAppend("The node cannot be appended here (a node cannot contain itself or its ancestors).");
  }
  // Cleared only once the move has succeeded. A node left marked would be skipped by
  // VisibleChildren when its new parent is the document; for a node that was in the tree already
  // this does nothing.
  document_->Reattached(moved);
  return child;
}

hstring XmlNode::GetXml() const { return FromUtf8(detail::WriteXml(*document_, Require(*this))); }

XmlNode XmlNodeList::Item(std::uint32_t index) const {
  if (index >= nodes_.size()) return XmlNode();
  return NodeAccess::Node(document_, pugi::xml_node(nodes_[index]));
}

}  // namespace platform::xml
