#pragma once
// An XML document. Copies of an XmlDocument handle share one document.
#include <string_view>

#include "platform/data/xml/XmlNode.h"

namespace platform::xml {

class XmlDocument : public XmlNode {
 public:
  XmlDocument();  // an empty document

  // Replaces the whole content with the parsed text; declaration, comments, processing
  // instructions and text nodes (whitespace included) are kept. Malformed text throws a
  // PlatformError whose message carries the parser's description and position, and leaves the
  // document as it was.
  void LoadXml(std::u16string_view text);

  // A new element of this document, not yet in the tree (append it with AppendChild).
  XmlElement CreateElement(std::u16string_view tagName);

  // The top-level element; an empty handle when there is none.
  XmlElement DocumentElement() const;
};

}  // namespace platform::xml
