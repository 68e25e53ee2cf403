/*
 * Holds one settings object and one lazily created host behind a single mutex, and sends launch
 * and activation to a replaceable root-frame hook. The property accessors take the settings
 * pointer under the lock and use the object after releasing it, so the mutex protects which
 * settings are current, not what is in them.
 */
#include "reactnative/app/ReactApplication.h"

#include "platform/foundation/HResult.h"
#include "platform/foundation/PlatformError.h"

namespace reactnative {

ReactApplication::ReactApplication() : settings_(std::make_shared<ReactInstanceSettings>()) {}

ReactApplication::~ReactApplication() = default;

platform::hstring ReactApplication::JavaScriptBundleFile() const { return InstanceSettings()->JavaScriptBundleFile(); }
void ReactApplication::JavaScriptBundleFile(platform::hstring value) {
  InstanceSettings()->JavaScriptBundleFile(std::move(value));
}

bool ReactApplication::UseDeveloperSupport() const { return InstanceSettings()->UseDeveloperSupport(); }
void ReactApplication::UseDeveloperSupport(bool value) { InstanceSettings()->UseDeveloperSupport(value); }

platform::hstring ReactApplication::BundleAppId() const { return InstanceSettings()->BundleAppId(); }
void ReactApplication::BundleAppId(platform::hstring value) { InstanceSettings()->BundleAppId(std::move(value)); }

std::vector<std::shared_ptr<IReactPackageProvider>>& ReactApplication::PackageProviders() {
  return InstanceSettings()->PackageProviders();
}

std::shared_ptr<ReactInstanceSettings> ReactApplication::InstanceSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void ReactApplication::InstanceSettings(std::shared_ptr<ReactInstanceSettings> settings) {
  // Rejecting null before the assignment keeps settings_ non-null from construction on, which the
  // forwarding accessors rely on when they dereference it unchecked.
  if (!settings) throw platform::PlatformError(platform::E_INVALIDARG, "Instance settings are null");
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

std::shared_ptr<ReactNativeHost> ReactApplication::Host() {
  std::lock_guard lock(mutex_);
  // Created under the lock, so racing first callers share one host. If construction throws, host_
  // stays null and the next call tries again.
  if (!host_) host_ = std::make_shared<ReactNativeHost>(settings_);
  return host_;
}

// Runs on every launch and activation, so a hook or override must cope with a root frame that is
// already in place.
void ReactApplication::OnLaunched(const EventArgs&) { EnsureRootFrame(); }
void ReactApplication::OnActivated(const EventArgs&) { EnsureRootFrame(); }
void ReactApplication::OnFileActivated(const EventArgs&) {}
void ReactApplication::OnSearchActivated(const EventArgs&) {}
void ReactApplication::OnShareTargetActivated(const EventArgs&) {}
void ReactApplication::OnFileOpenPickerActivated(const EventArgs&) {}
void ReactApplication::OnFileSavePickerActivated(const EventArgs&) {}
void ReactApplication::OnCachedFileUpdaterActivated(const EventArgs&) {}
void ReactApplication::OnWindowCreated(const EventArgs&) {}
void ReactApplication::OnBackgroundActivated(const EventArgs&) {}

void ReactApplication::RootFrameHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  rootFrameHook_ = std::move(hook);
}

void ReactApplication::EnsureRootFrame() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock but called after it is released, so the hook can itself call Host() or
    // the settings accessors without deadlocking on mutex_.
    hook = rootFrameHook_;
  }
  if (hook) hook();
}

}  // namespace reactnative
