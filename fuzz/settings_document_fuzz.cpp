// The tunnel settings document. The input is either a custom configuration as the plug-in gets it
// (read, never more than a PlatformError) or seven settings: written, serialised and read back,
// every value returns unchanged, and the masked debug copy reads back with the mask as password
// and every other value unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Vellicor/module/SettingsDocument.h"
#include "fuzz/FuzzCheck.h"
#include "platform/foundation/PlatformError.h"

namespace {

// A settings value from the input: any text the script can hand over, as UTF-16.
platform::hstring Value(FuzzedDataProvider& input) {
  return platform::FromUtf8(input.ConsumeRandomLengthString(64));
}

bool SameExceptPassword(const Vellicor::TunnelSettings& a, const Vellicor::TunnelSettings& b) {
  return a.hostname == b.hostname && a.port == b.port && a.macAddress == b.macAddress && a.route == b.route &&
         a.routeSubnet == b.routeSubnet && a.direct == b.direct;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    Vellicor::TunnelSettings held;
    held.port = u"4550";
    try {
      Vellicor::ReadSettingsDocument(halvoro::fuzz::TextOf(data + 1, size - 1), held);
    } catch (const platform::PlatformError&) {
      FUZZ_CHECK(held.port == u"4550", "a malformed document changed a setting");
    }
    return 0;
  }

  FuzzedDataProvider input(data + 1, size - 1);
  Vellicor::TunnelSettings settings;
  settings.port = Value(input);
  settings.password = Value(input);
  settings.hostname = Value(input);
  settings.route = Value(input);
  settings.routeSubnet = Value(input);
  settings.direct = input.ConsumeBool();
  settings.macAddress = Value(input);

  // XML cannot carry U+0000: such a value is refused whole, never cut short.
  const bool nul = [&] {
    for (const auto* value : {&settings.port, &settings.password, &settings.hostname, &settings.route,
                              &settings.routeSubnet, &settings.macAddress}) {
      if (value->find(u'\0') != platform::hstring::npos) return true;
    }
    return false;
  }();
  if (nul) {
    try {
      (void)Vellicor::BuildSettingsDocument(settings);
      FUZZ_CHECK(false, "a value with U+0000 was written");
    } catch (const platform::PlatformError& e) {
      FUZZ_CHECK(e.code() == platform::E_INVALIDARG, e.messageUtf8());
    }
    return 0;
  }

  const platform::xml::XmlDocument document = Vellicor::BuildSettingsDocument(settings);
  Vellicor::TunnelSettings read;
  read.direct = !settings.direct;
  Vellicor::ReadSettingsDocument(document.GetXml(), read);
  FUZZ_CHECK(SameExceptPassword(read, settings), platform::ToUtf8(document.GetXml()));
  FUZZ_CHECK(read.password == settings.password, "the password did not come back unchanged");

  Vellicor::TunnelSettings masked;
  Vellicor::ReadSettingsDocument(Vellicor::MaskedSettingsText(document), masked);
  FUZZ_CHECK(SameExceptPassword(masked, settings), "the masked copy changed another setting");
  FUZZ_CHECK(masked.password == Vellicor::kPasswordMask, "the masked copy shows a password");
  return 0;
}
