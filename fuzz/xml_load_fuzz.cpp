// The XML loader: any text either loads or fails with a PlatformError. A loaded document is
// walked whole (names, inner texts, children) and its serialisation is a fixed point: it loads
// again and serialises to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/data/xml/XmlDocument.h"
#include "platform/foundation/PlatformError.h"

namespace {

void Walk(const platform::xml::XmlNode& node, int depth) {
  (void)node.NodeType();
  (void)node.NodeName();
  (void)node.InnerText();
  if (depth > 64) return;
  const platform::xml::XmlNodeList children = node.ChildNodes();
  for (std::uint32_t i = 0; i < children.Size(); ++i) Walk(children.Item(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::xml::XmlDocument document;
  try {
    document.LoadXml(halvoro::fuzz::TextOf(data, size));
  } catch (const platform::PlatformError&) {
    return 0;
  }
  Walk(document, 0);
  FUZZ_CHECK(document.DocumentElement(), "a loaded document without a document element");

  const platform::hstring text = document.GetXml();
  platform::xml::XmlDocument again;
  try {
    again.LoadXml(text);
  } catch (const platform::PlatformError& e) {
    FUZZ_CHECK(false, "the serialisation does not load: " + platform::ToUtf8(e.message()) + " in " + platform::ToUtf8(text));
  }
  FUZZ_CHECK(again.GetXml() == text, "serialise, load, serialise changed the text: " + platform::ToUtf8(text));
  return 0;
}
