#pragma once
// The application object of the app host. Its construction configures the React Native host: the
// bundle "index.windows", every developer feature off, and the package providers in this order:
// the five community packages, the host's own provider, and the Vellicor library's provider, the
// ones named by class being activated by that name (registered classes first, else the library of
// the longest dotted prefix in the package folder). A provider that cannot be activated fails the
// construction: the app does not start without it.
//
// On launch it navigates the root frame to the main page with the launch arguments; on an
// activation it does so only when the window showed nothing before. It answers type metadata
// questions through the host's XamlMetaDataProvider, made at the first question and kept for the
// life of the App.
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "HalvoroWindows/XamlReactApplication.h"
#include "HalvoroWindows/metadata/XamlMetaDataProvider.h"
#include "xaml/XamlMetadata.h"

namespace HalvoroWindows {

inline constexpr std::u16string_view kCommunityPackageProviders[] = {
    u"ReactNativeAsyncStorage.ReactPackageProvider", u"CheckboxWindows.ReactPackageProvider",
    u"ReactNativePicker.ReactPackageProvider",       u"RNScreens.ReactPackageProvider",
    u"RNSVG.ReactPackageProvider",
};
inline constexpr std::u16string_view kVellicorPackageProvider = u"Vellicor.ReactPackageProvider";
inline constexpr std::u16string_view kMainPageClass = u"HalvoroWindows.MainPage";

class App final : public XamlReactApplication, public xaml::IXamlMetadataProvider {
 public:
  App();

  void OnLaunched(const EventArgs& args) override;
  void OnActivated(const EventArgs& args) override;

  std::shared_ptr<xaml::IXamlType> GetXamlType(const xaml::TypeName& type) override;
  std::shared_ptr<xaml::IXamlType> GetXamlType(std::u16string_view fullName) override;
  std::vector<xaml::XmlnsDefinition> GetXmlnsDefinitions() override;

 private:
  std::shared_ptr<XamlMetaDataProvider> Provider();

  std::mutex providerMutex_;
  std::shared_ptr<XamlMetaDataProvider> provider_;
};

}  // namespace HalvoroWindows
