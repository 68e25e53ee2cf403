#pragma once
// The React Native application base as the XAML framework sees it ("ReactApplication, itself a
// XAML Application"): the React Native host's application class joined with the framework's
// application. Every application override goes to the React Native base, and the root frame that
// the base puts in place on launch and activation is the framework's (a Frame as the window's
// content).
#include "reactnative/app/ReactApplication.h"
#include "xaml/Application.h"

namespace HalvoroWindows {

class XamlReactApplication : public xaml::Application, public reactnative::ReactApplication {
 public:
  using EventArgs = std::shared_ptr<platform::IInspectable>;

  void OnLaunched(const EventArgs& args) override;
  void OnActivated(const EventArgs& args) override;
  void OnFileActivated(const EventArgs& args) override;
  void OnSearchActivated(const EventArgs& args) override;
  void OnShareTargetActivated(const EventArgs& args) override;
  void OnFileOpenPickerActivated(const EventArgs& args) override;
  void OnFileSavePickerActivated(const EventArgs& args) override;
  void OnCachedFileUpdaterActivated(const EventArgs& args) override;
  void OnWindowCreated(const EventArgs& args) override;
  void OnBackgroundActivated(const EventArgs& args) override;

 protected:
  void EnsureRootFrame() override;
};

}  // namespace HalvoroWindows
