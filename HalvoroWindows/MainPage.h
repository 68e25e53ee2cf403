#pragma once
// The runtime class "HalvoroWindows.MainPage": the page that hosts the React Native root view.
// Creating it loads its markup "ms-appx:///MainPage.xaml" once (the markup names the root
// component), keeps the root view that the markup connects (connection id 2), and binds that view
// to the React Native host of the application, which must be the host's App.
#include <cstdint>
#include <memory>

#include "reactnative/app/ReactRootView.h"
#include "xaml/ComponentConnector.h"
#include "xaml/Page.h"

namespace HalvoroWindows {

class MainPage final : public xaml::Page,
                       public xaml::IComponentConnector,
                       public std::enable_shared_from_this<MainPage> {
  struct PrivateTag {};

 public:
  // Throws PlatformError when the markup cannot be loaded, connects no root view
  // (E_POINTER), or the application object is not the host's App (E_NOINTERFACE).
  static std::shared_ptr<MainPage> Create();
  explicit MainPage(PrivateTag) {}

  // The root view of the markup; null until the markup loader connects it.
  std::shared_ptr<reactnative::ReactRootView> RootView() const { return rootView_; }

  void Connect(std::int32_t connectionId, const std::shared_ptr<platform::IInspectable>& target) override;
  std::shared_ptr<xaml::IComponentConnector> GetBindingConnector(
      std::int32_t connectionId, const std::shared_ptr<platform::IInspectable>& target) override;

 private:
  void InitializeComponent();

  std::shared_ptr<reactnative::ReactRootView> rootView_;
  bool contentLoaded_ = false;
};

}  // namespace HalvoroWindows
