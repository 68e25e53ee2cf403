/*
 * Hands the name and provider of each registration in the host's module list to the package
 * builder, in list order.
 */
#include "HalvoroWindows/ReactPackageProvider.h"

#include "HalvoroWindows/ModuleRegistration.h"

namespace HalvoroWindows {

void ReactPackageProvider::CreatePackage(reactnative::IReactPackageBuilder& packageBuilder) {
  ModuleRegistration::ForEach([&packageBuilder](const ModuleRegistration& entry) {
    packageBuilder.AddModule(entry.Name(), entry.Provider());
  });
}

}  // namespace HalvoroWindows
