#pragma once
// Handles on the nodes of an XML document (a DOM over pugixml). A handle is a value: copies refer
// to the same node, and every handle keeps its document alive. Nodes taken out of the tree (old
// content replaced by InnerText or by a new LoadXml) stay valid but detached until the document
// is released. An empty handle (operator bool false) stands for "no node"; using it throws
// PlatformError(E_POINTER).
//
// Node names: elements their name, text "#text", CDATA "#cdata-section", comment "#comment",
// document "#document", XML declaration "xml", processing instruction its target, document type
// its name.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/Text.h"

namespace pugi {
struct xml_node_struct;
}

namespace platform::xml {

namespace detail {
struct DocumentImpl;
struct NodeAccess;
}  // namespace detail

enum class XmlNodeType : std::int32_t {
  Invalid = 0,
  Element = 1,
  Text = 3,
  CData = 4,
  ProcessingInstruction = 7,
  Comment = 8,
  Document = 9,
  DocumentType = 10,
};

class XmlNodeList;

class XmlNode {
 public:
  XmlNode() = default;

  explicit operator bool() const { return node_ != nullptr; }
  XmlNodeType NodeType() const;
  hstring NodeName() const;

  // Get: a text, CDATA, comment or processing-instruction node its own text; an element or the
  // document the text of all text and CDATA nodes below it, in document order.
  hstring InnerText() const;
  // Set: an element loses all its children and gets one text node holding the text (none for an
  // empty text); a text, CDATA, comment or processing-instruction node takes the text as its own.
  // Throws PlatformError(E_INVALIDARG) on a document.
  void InnerText(std::u16string_view text);

  XmlNode FirstChild() const;       // empty handle when the node has no children
  XmlNodeList ChildNodes() const;   // the children as they are now, text nodes included

  // Moves child (a node of the same document, possibly already in the tree) to the end of this
  // node's children and returns it. Throws PlatformError(E_INVALIDARG) for a node of another
  // document, a node that cannot hold children, a child that is this node or one of its ancestors,
  // and a second element or any text at the top level of a document.
  XmlNode AppendChild(const XmlNode& child);

  // The node as XML text: reserved characters escaped, no declaration added, no indentation.
  hstring GetXml() const;

  friend bool operator==(const XmlNode& a, const XmlNode& b) { return a.node_ == b.node_; }

 protected:
  XmlNode(std::shared_ptr<detail::DocumentImpl> document, pugi::xml_node_struct* node)
      : document_(std::move(document)), node_(node) {}

  std::shared_ptr<detail::DocumentImpl> document_;
  pugi::xml_node_struct* node_ = nullptr;

  friend struct detail::NodeAccess;
};

class XmlElement : public XmlNode {
 public:
  XmlElement() = default;
  hstring TagName() const { return NodeName(); }

 private:
  using XmlNode::XmlNode;
  friend struct detail::NodeAccess;
};

class XmlNodeList {
 public:
  XmlNodeList() = default;
  std::uint32_t Size() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // The node at index; an empty handle when index is not below Size().
  XmlNode Item(std::uint32_t index) const;

 private:
  XmlNodeList(std::shared_ptr<detail::DocumentImpl> document, std::vector<pugi::xml_node_struct*> nodes)
      : document_(std::move(document)), nodes_(std::move(nodes)) {}

  std::shared_ptr<detail::DocumentImpl> document_;
  std::vector<pugi::xml_node_struct*> nodes_;

  friend struct detail::NodeAccess;
};

}  // namespace platform::xml
