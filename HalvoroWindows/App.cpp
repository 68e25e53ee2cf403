/*
 * Configures the React Native host in the constructor, then answers launch and activation by
 * navigating the window's root frame to the main page. Both handlers call the base class first and
 * treat the window's content as a frame only after that. Type metadata questions all go to one
 * shared provider.
 */
#include "HalvoroWindows/App.h"

#include "HalvoroWindows/PackageProviderActivation.h"
#include "HalvoroWindows/ReactPackageProvider.h"
#include "platform/foundation/PlatformError.h"
#include "xaml/ActivationArgs.h"
#include "xaml/Boxing.h"
#include "xaml/Frame.h"
#include "xaml/Window.h"

namespace HalvoroWindows {
namespace {

const xaml::TypeName kMainPageType{platform::hstring(kMainPageClass), xaml::TypeKind::Metadata};

std::shared_ptr<xaml::Window> RequireWindow() {
  auto window = xaml::Window::Current();
  if (!window) throw platform::PlatformError(platform::E_ILLEGAL_METHOD_CALL, "The application has no window");
  return window;
}

}  // namespace

App::App() {
  JavaScriptBundleFile(u"index.windows");
  auto settings = InstanceSettings();
  settings->UseWebDebugger(false);
  settings->UseFastRefresh(false);
  settings->UseDeveloperSupport(false);

  // This is a reference to the application's own list, so each push_back changes the host's
  // configuration directly.
  auto& providers = PackageProviders();
  for (auto className : kCommunityPackageProviders) providers.push_back(CreatePackageProvider(className));
  providers.push_back(std::make_shared<ReactPackageProvider>());
  providers.push_back(CreatePackageProvider(kVellicorPackageProvider));
}

void App::OnLaunched(const EventArgs& args) {
  XamlReactApplication::OnLaunched(args);
  auto frame = platform::As<xaml::Frame>(RequireWindow()->Content());
  auto arguments = platform::As<xaml::LaunchActivatedEventArgs>(args)->Arguments();
  frame->Navigate(kMainPageType, xaml::Box(arguments));
}

void App::OnActivated(const EventArgs& args) {
  auto window = xaml::Window::Current();
  // Read before the base call, because the base puts a root frame in place; afterwards the content
  // could no longer tell whether the window had been empty.
  auto contentBefore = window ? window->Content() : nullptr;
  XamlReactApplication::OnActivated(args);
  if (contentBefore) return;
  // Asked again, since there may be a window now that did not exist before the base call.
  window = xaml::Window::Current();
  if (!window) return;
  platform::As<xaml::Frame>(window->Content())->Navigate(kMainPageType);
}

std::shared_ptr<XamlMetaDataProvider> App::Provider() {
  // The lock covers the check and the creation together, so two threads that ask first at the same
  // time get the same provider.
  std::lock_guard lock(providerMutex_);
  if (!provider_) provider_ = std::make_shared<XamlMetaDataProvider>();
  return provider_;
}

std::shared_ptr<xaml::IXamlType> App::GetXamlType(const xaml::TypeName& type) { return Provider()->GetXamlType(type); }

std::shared_ptr<xaml::IXamlType> App::GetXamlType(std::u16string_view fullName) {
  return Provider()->GetXamlType(fullName);
}

std::vector<xaml::XmlnsDefinition> App::GetXmlnsDefinitions() {
  // Called only so that the provider exists from the first question on; the result is empty
  // regardless.
  Provider();
  return {};
}

}  // namespace HalvoroWindows
