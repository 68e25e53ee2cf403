#include "Vellicor/module/SettingsDocument.h"

#include <cstdint>

#include "platform/foundation/Wipe.h"

namespace Vellicor {

namespace {

void AppendSetting(platform::xml::XmlDocument& document, platform::xml::XmlNode& root, std::u16string_view name,
                   std::u16string_view value) {
  // A created element is not in the tree until AppendChild attaches it, so without that call the
  // setting would be missing from the serialised text.
  platform::xml::XmlElement element = document.CreateElement(name);
  element.InnerText(value);
  root.AppendChild(element);
}

}  // namespace

platform::xml::XmlDocument BuildSettingsDocument(const TunnelSettings& settings) {
  platform::xml::XmlDocument document;
  // Continue with the node that AppendChild returns: it is the one inside the document.
  platform::xml::XmlNode root = document.AppendChild(document.CreateElement(u"HVVPN-config"));

  AppendSetting(document, root, u"port", settings.port);
  AppendSetting(document, root, u"password", settings.password);
  AppendSetting(document, root, u"hostname", settings.hostname);
  AppendSetting(document, root, u"route", settings.route);
  AppendSetting(document, root, u"routeSubnet", settings.routeSubnet);
  AppendSetting(document, root, u"direct", settings.direct ? u"1" : u"0");
  AppendSetting(document, root, u"macAddress", settings.macAddress);
  return document;
}

platform::hstring MaskedSettingsText(const platform::xml::XmlDocument& document) {
  // Work on a copy so that the document handed to the profile keeps the real password.
  platform::xml::XmlDocument copy;
  platform::hstring text = document.GetXml();
  copy.LoadXml(text);
  platform::WipeString(text);
  platform::xml::XmlElement root = copy.DocumentElement();
  if (root) {
    platform::xml::XmlNodeList children = root.ChildNodes();
    for (std::uint32_t index = 0; index < children.Size(); ++index) {
      platform::xml::XmlNode child = children.Item(index);
      if (child.NodeName() == u"password") child.InnerText(kPasswordMask);
    }
  }
  return copy.GetXml();
}

void ReadSettingsDocument(std::u16string_view text, TunnelSettings& settings) {
  platform::xml::XmlDocument document;
  document.LoadXml(text);
  // This takes the first node, not the document element: a comment ahead of the root makes the
  // name test fail and leaves the settings untouched.
  platform::xml::XmlNode config = document.FirstChild();
  if (!config || config.NodeName() != u"HVVPN-config") return;

  platform::xml::XmlNodeList nodes = config.ChildNodes();
  for (std::uint32_t i = 0; i < nodes.Size(); ++i) {
    platform::xml::XmlNode node = nodes.Item(i);
    // Unknown elements and whitespace text nodes match no branch and are skipped.
    const platform::hstring name = node.NodeName();
    if (name == u"port") {
      settings.port = node.InnerText();
    } else if (name == u"password") {
      settings.password = node.InnerText();
    } else if (name == u"hostname") {
      settings.hostname = node.InnerText();
    } else if (name == u"route") {
      settings.route = node.InnerText();
    } else if (name == u"routeSubnet") {
      settings.routeSubnet = node.InnerText();
    } else if (name == u"direct") {
      // Text such as "true" or " 1" gives false, while an absent element keeps the earlier value.
      settings.direct = node.InnerText() == u"1";
    } else if (name == u"macAddress") {
      settings.macAddress = node.InnerText();
    }
  }
}

}  // namespace Vellicor
