/*
 * Keeps detached nodes, which stay in the pugixml document, out of the listed children, and packs
 * node lists into handles that share the document.
 */
#include "platform/data/xml/DocumentImpl.h"

namespace platform::xml::detail {

std::vector<pugi::xml_node> DocumentImpl::VisibleChildren(pugi::xml_node node) const {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : node.children()) {
    if (!IsDetached(child)) children.push_back(child);
  }
  return children;
}

void DocumentImpl::Detach(pugi::xml_node node) {
  // A node already at the top level, such as one CreateElement has just made, stays in place and
  // is only marked.
  if (node.parent() != document) document.append_move(node);
  detached.insert(node.internal_object());
}

XmlNodeList NodeAccess::List(const std::shared_ptr<DocumentImpl>& document, const std::vector<pugi::xml_node>& nodes) {
  std::vector<pugi::xml_node_struct*> raw;
  raw.reserve(nodes.size());
  for (pugi::xml_node n : nodes) raw.push_back(n.internal_object());
  return XmlNodeList(document, std::move(raw));
}

}  // namespace platform::xml::detail
