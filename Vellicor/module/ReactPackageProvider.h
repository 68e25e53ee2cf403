#pragma once
// Vellicor.ReactPackageProvider: the package provider that the app host hands to its React Native
// host; it adds the library's modules (the registration list) to each React instance.
#include <string_view>

#include "Vellicor/module/ObjectCount.h"
#include "reactnative/ReactPackageProvider.h"

namespace Vellicor {

inline constexpr std::u16string_view kReactPackageProviderClassName = u"Vellicor.ReactPackageProvider";

class ReactPackageProvider final : public reactnative::IReactPackageProvider {
 public:
  // AddModule for every registration, in list order. A registration that the builder refuses
  // (a PlatformError) is recorded as the thread's last error and skipped, so the other modules
  // and the rest of the instance still load.
  void CreatePackage(reactnative::IReactPackageBuilder& packageBuilder) override;

 private:
  ObjectCountToken counted_;
};

}  // namespace Vellicor
