#pragma once
// Internal to the XML DOM: the pugixml document behind a set of handles, and the access from the
// DOM classes to the handles' insides.
//
// pugixml has no free-standing nodes, and freeing a node would leave dangling every handle to it.
// So a node taken out of the tree (a new element not appended yet, the old children replaced by
// InnerText, the old content replaced by LoadXml) is moved to the top level of the pugixml
// document and marked detached there: every view of the document skips detached nodes, and they
// are freed with the document. Appending such a node somewhere moves it out and clears the mark.
// A document and its handles are not safe for use by several threads at once.
#include <memory>
#include <unordered_set>
#include <vector>

#include <pugixml.hpp>

#include "platform/data/xml/XmlNode.h"

namespace platform::xml::detail {

struct DocumentImpl {
  pugi::xml_document document;
  std::unordered_set<pugi::xml_node_struct*> detached;

  bool IsDetached(pugi::xml_node node) const { return detached.count(node.internal_object()) != 0; }
  // The children of node that belong to the tree (detached top-level nodes left out).
  std::vector<pugi::xml_node> VisibleChildren(pugi::xml_node node) const;
  // Takes node out of the tree (to the top level, marked detached).
  void Detach(pugi::xml_node node);
  void Reattached(pugi::xml_node node) { detached.erase(node.internal_object()); }
};

struct NodeAccess {
  static XmlNode Node(const std::shared_ptr<DocumentImpl>& document, pugi::xml_node node) {
    return node ? XmlNode(document, node.internal_object()) : XmlNode();
  }
  static XmlElement Element(const std::shared_ptr<DocumentImpl>& document, pugi::xml_node node) {
    return node ? XmlElement(document, node.internal_object()) : XmlElement();
  }
  static XmlNodeList List(const std::shared_ptr<DocumentImpl>& document, const std::vector<pugi::xml_node>& nodes);
  static const std::shared_ptr<DocumentImpl>& Document(const XmlNode& n) { return n.document_; }
  static pugi::xml_node Raw(const XmlNode& n) { return pugi::xml_node(n.node_); }
};

// The node as XML text, UTF-8 (see XmlWriter.cpp).
std::string WriteXml(const DocumentImpl& document, pugi::xml_node node);

}  // namespace platform::xml::detail
