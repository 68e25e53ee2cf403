/*
 * Maps the host's two runtime class names to factories and hands them out through an exported
 * function. The process's registry gets one callback per name, and that callback calls the same
 * export, so both ways of activation share one name check. A factory holds no state; the page or
 * provider itself is made only when ActivateInstance is called.
 */
#include "HalvoroWindows/ActivationExports.h"

#include <string_view>

#include "HalvoroWindows/MainPage.h"
#include "HalvoroWindows/metadata/XamlMetaDataProvider.h"
#include "platform/foundation/PlatformError.h"

namespace HalvoroWindows {
namespace {

class MainPageFactory final : public platform::IActivationFactory {
 public:
  std::shared_ptr<platform::IInspectable> ActivateInstance() override { return MainPage::Create(); }
};

class XamlMetaDataProviderFactory final : public platform::IActivationFactory {
 public:
  std::shared_ptr<platform::IInspectable> ActivateInstance() override {
    return std::make_shared<XamlMetaDataProvider>();
  }
};

}  // namespace

void RegisterActivatableClasses() {
  for (std::u16string_view className : {std::u16string_view(kMainPageClassName), std::u16string_view(kXamlMetaDataProviderClassName)}) {
    // The captured view stays valid after the loop because it points into a constant array with
    // static storage, not into the temporary string passed as the key.
    platform::RegisterActivatableClass(std::u16string(className), [className] {
      std::shared_ptr<platform::IActivationFactory> factory;
      platform::HRESULT hr = DllGetActivationFactory(className.data(), className.size(), &factory);
      if (platform::Failed(hr)) throw platform::PlatformError(hr, std::u16string(className));
      return factory;
    });
  }
}

}  // namespace HalvoroWindows

extern "C" platform::HRESULT DllGetActivationFactory(const char16_t* classId, std::size_t length,
                                                     std::shared_ptr<platform::IActivationFactory>* factory) {
  if (!factory) return platform::E_POINTER;
  *factory = nullptr;
  // A null name becomes an empty view, whatever the length says, and so ends in
  // CLASS_E_CLASSNOTAVAILABLE below.
  std::u16string_view name = classId ? std::u16string_view(classId, length) : std::u16string_view();
  bool isMainPage = name == HalvoroWindows::kMainPageClassName;
  if (!isMainPage && name != HalvoroWindows::kXamlMetaDataProviderClassName) {
    platform::RecordError(platform::CLASS_E_CLASSNOTAVAILABLE, std::u16string(name));
    return platform::CLASS_E_CLASSNOTAVAILABLE;
  }
  // Only the two known names get this far, so "not the main page" can only mean the metadata
  // provider.
  return platform::InvokeForResult([&] {
    if (isMainPage) {
      *factory = std::make_shared<HalvoroWindows::MainPageFactory>();
    } else {
      *factory = std::make_shared<HalvoroWindows::XamlMetaDataProviderFactory>();
    }
  });
}
