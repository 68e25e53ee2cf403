#pragma once
// How a host builds its React instance: the script bundle, the developer features and the
// package providers. Configure it before the instance loads; it is not guarded for concurrent
// changes. The developer features default to on (a development host); an app switches them off.
#include <memory>
#include <vector>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"
#include "reactnative/ReactPackageProvider.h"

namespace reactnative {

class ReactInstanceSettings : public virtual platform::IInspectable {
 public:
  const platform::hstring& JavaScriptBundleFile() const noexcept { return javaScriptBundleFile_; }
  void JavaScriptBundleFile(platform::hstring value) { javaScriptBundleFile_ = std::move(value); }

  const platform::hstring& BundleRootPath() const noexcept { return bundleRootPath_; }
  void BundleRootPath(platform::hstring value) { bundleRootPath_ = std::move(value); }

  const platform::hstring& BundleAppId() const noexcept { return bundleAppId_; }
  void BundleAppId(platform::hstring value) { bundleAppId_ = std::move(value); }

  bool UseWebDebugger() const noexcept { return useWebDebugger_; }
  void UseWebDebugger(bool value) noexcept { useWebDebugger_ = value; }

  bool UseFastRefresh() const noexcept { return useFastRefresh_; }
  void UseFastRefresh(bool value) noexcept { useFastRefresh_ = value; }

  bool UseDeveloperSupport() const noexcept { return useDeveloperSupport_; }
  void UseDeveloperSupport(bool value) noexcept { useDeveloperSupport_ = value; }

  // Asked in this order when an instance loads.
  std::vector<std::shared_ptr<IReactPackageProvider>>& PackageProviders() noexcept { return packageProviders_; }
  const std::vector<std::shared_ptr<IReactPackageProvider>>& PackageProviders() const noexcept {
    return packageProviders_;
  }

 private:
  platform::hstring javaScriptBundleFile_ = u"index";
  platform::hstring bundleRootPath_;
  platform::hstring bundleAppId_;
  bool useWebDebugger_ = true;
  bool useFastRefresh_ = true;
  bool useDeveloperSupport_ = true;
  std::vector<std::shared_ptr<IReactPackageProvider>> packageProviders_;
};

}  // namespace reactnative
