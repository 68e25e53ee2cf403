/*
 * Walks the linked registration list from its head and passes each entry's module name and
 * provider to the builder.
 */
#include "Vellicor/module/ReactPackageProvider.h"

#include "Vellicor/module/ModuleRegistration.h"
#include "platform/foundation/PlatformError.h"

namespace Vellicor {

void ReactPackageProvider::CreatePackage(reactnative::IReactPackageBuilder& packageBuilder) {
  for (const ModuleRegistration* entry = ModuleRegistration::Head(); entry != nullptr; entry = entry->Next()) {
    // The try sits inside the loop, so a PlatformError ends only its own entry.
    try {
      packageBuilder.AddModule(entry->ModuleName(), entry->MakeProvider());
    } catch (const platform::PlatformError& error) {
      platform::RecordError(error.code(), error.message());
    }
  }
}

}  // namespace Vellicor
