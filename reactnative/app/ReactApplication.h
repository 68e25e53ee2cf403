#pragma once
// The application base that a React Native app host extends. It carries the instance settings
// (bundle, developer features, package providers) and creates the app's ReactNativeHost from them
// on first use.
//
// The window side is not ours: on launch and activation the base leaves a root frame as the
// window's content through EnsureRootFrame(), which the XAML layer supplies, either by
// overriding it or by setting a hook with RootFrameHook(). The other application overrides are
// no-ops here, so a derived app may pass them through.
//
// IInspectable is a virtual base, so an app class may also derive from the window framework's
// application class (if that uses a virtual IInspectable base too) without ambiguity.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"
#include "reactnative/ReactInstanceSettings.h"
#include "reactnative/ReactNativeHost.h"
#include "reactnative/ReactPackageProvider.h"

namespace reactnative {

class ReactApplication : public virtual platform::IInspectable {
 public:
  using EventArgs = std::shared_ptr<platform::IInspectable>;  // the framework's event arguments

  ReactApplication();
  ~ReactApplication() override;

  // Forwarded to InstanceSettings().
  platform::hstring JavaScriptBundleFile() const;
  void JavaScriptBundleFile(platform::hstring value);
  bool UseDeveloperSupport() const;
  void UseDeveloperSupport(bool value);
  platform::hstring BundleAppId() const;
  void BundleAppId(platform::hstring value);
  std::vector<std::shared_ptr<IReactPackageProvider>>& PackageProviders();

  std::shared_ptr<ReactInstanceSettings> InstanceSettings() const;
  // Replaces the settings; a host created earlier keeps the settings it was created with.
  void InstanceSettings(std::shared_ptr<ReactInstanceSettings> settings);  // null -> E_INVALIDARG

  // The app's host, created with InstanceSettings() on first call; the same host afterwards.
  // Creating the host does not load its instance (a root view that gets the host does that).
  std::shared_ptr<ReactNativeHost> Host();

  // Application overrides. OnLaunched and OnActivated leave a root frame as the window's content
  // (EnsureRootFrame); the others do nothing.
  virtual void OnLaunched(const EventArgs& args);
  virtual void OnActivated(const EventArgs& args);
  virtual void OnFileActivated(const EventArgs& args);
  virtual void OnSearchActivated(const EventArgs& args);
  virtual void OnShareTargetActivated(const EventArgs& args);
  virtual void OnFileOpenPickerActivated(const EventArgs& args);
  virtual void OnFileSavePickerActivated(const EventArgs& args);
  virtual void OnCachedFileUpdaterActivated(const EventArgs& args);
  virtual void OnWindowCreated(const EventArgs& args);
  virtual void OnBackgroundActivated(const EventArgs& args);

  // The window layer's way to put a root frame in place (called by EnsureRootFrame).
  void RootFrameHook(std::function<void()> hook);

 protected:
  // Runs the root-frame hook when one is set; the XAML layer may override it instead.
  virtual void EnsureRootFrame();

 private:
  mutable std::mutex mutex_;  // guards settings_, host_ and rootFrameHook_
  std::shared_ptr<ReactInstanceSettings> settings_;
  std::shared_ptr<ReactNativeHost> host_;
  std::function<void()> rootFrameHook_;
};

}  // namespace reactnative
