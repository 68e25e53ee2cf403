#pragma once
// The tunnel settings document: document element "HVVPN-config" with exactly the child elements
// "port", "password", "hostname", "route", "routeSubnet", "direct", "macAddress", in that order,
// each holding its value as text ("direct": "1" or "0"). Nothing stands before the document
// element. The plug-in reads it back from the channel's custom configuration (ReadSettingsDocument).
#include <string_view>

#include "Vellicor/module/TunnelSettings.h"
#include "platform/data/xml/XmlDocument.h"

namespace Vellicor {

// What the debug copy of the document shows in place of the password: always the same text, so
// neither the password nor its length (nor whether one was set) reaches the debug output.
inline constexpr std::u16string_view kPasswordMask = u"********";

// Builds the document from the settings as they are now. Values are written unchanged (the XML
// serialisation escapes reserved characters). Platform failures raise PlatformError.
platform::xml::XmlDocument BuildSettingsDocument(const TunnelSettings& settings);

// The serialised text of a copy of `document` in which the text of every "password" element
// under the document element is replaced by kPasswordMask. `document` itself is left unchanged.
platform::hstring MaskedSettingsText(const platform::xml::XmlDocument& document);

// Reads a settings document into `settings`: only when the first node of the loaded text is the
// element "HVVPN-config", each of its children named like a setting replaces that setting (the
// later of two wins; "direct" is set exactly when its text is "1"); settings without an element
// keep their value. Text that is not well-formed XML raises PlatformError and changes nothing.
void ReadSettingsDocument(std::u16string_view text, TunnelSettings& settings);

}  // namespace Vellicor
