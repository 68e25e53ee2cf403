#pragma once
// The host's own package provider: it adds the modules of the host's registration list (none; the
// modules the script uses come from the Vellicor library's provider and the community packages).
#include "reactnative/ReactPackageProvider.h"

namespace HalvoroWindows {

class ReactPackageProvider final : public reactnative::IReactPackageProvider {
 public:
  void CreatePackage(reactnative::IReactPackageBuilder& packageBuilder) override;
};

}  // namespace HalvoroWindows
