/*
 * Builds the page in two stages: loading the markup, during which the loader calls Connect and so
 * fills rootView_, and then binding that view to the application's host. The order matters, as
 * there is no view to bind before the load.
 */
#include "HalvoroWindows/MainPage.h"

#include "HalvoroWindows/App.h"
#include "platform/app/Uri.h"
#include "platform/foundation/PlatformError.h"
#include "xaml/Application.h"

namespace HalvoroWindows {
namespace {

constexpr std::int32_t kRootViewConnectionId = 2;

}  // namespace

std::shared_ptr<MainPage> MainPage::Create() {
  // The page must be owned by a shared_ptr before InitializeComponent runs, since that calls
  // shared_from_this; the constructor could not do this work.
  auto page = std::make_shared<MainPage>(PrivateTag{});
  page->InitializeComponent();
  auto host = platform::As<App>(xaml::Application::Current())->Host();
  if (!page->rootView_) {
    throw platform::PlatformError(platform::E_POINTER, "The main page's markup connected no root view");
  }
  page->rootView_->ReactNativeHost(host);
  return page;
}

void MainPage::InitializeComponent() {
  if (contentLoaded_) return;
  // Set before the load, so that a nested call during loading returns at once.
  contentLoaded_ = true;
  xaml::Application::LoadComponent(shared_from_this(), platform::app::Uri(u"ms-appx:///MainPage.xaml"),
                                   xaml::ComponentResourceLocation::Application);
}

void MainPage::Connect(std::int32_t connectionId, const std::shared_ptr<platform::IInspectable>& target) {
  if (connectionId == kRootViewConnectionId) rootView_ = platform::As<reactnative::ReactRootView>(target);
  contentLoaded_ = true;
}

std::shared_ptr<xaml::IComponentConnector> MainPage::GetBindingConnector(std::int32_t,
                                                                        const std::shared_ptr<platform::IInspectable>&) {
  return nullptr;
}

}  // namespace HalvoroWindows
