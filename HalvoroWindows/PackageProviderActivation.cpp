/*
 * Makes a package provider from a class name and adds that name to the message of any
 * PlatformError on the way.
 */
#include "HalvoroWindows/PackageProviderActivation.h"

#include <string>

#include "platform/foundation/Activation.h"
#include "platform/foundation/PlatformError.h"

namespace HalvoroWindows {

std::shared_ptr<reactnative::IReactPackageProvider> CreatePackageProvider(std::u16string_view className) {
  try {
    // The conversion is inside the try too, so a class of the wrong kind is also reported by name.
    return platform::As<reactnative::IReactPackageProvider>(platform::ActivateInstance(className));
  } catch (const platform::PlatformError& error) {
    // Keep the code; say which provider failed.
    throw platform::PlatformError(error.code(), u"Cannot create the package provider " + std::u16string(className) +
                                                    u": " + error.message());
  }
}

}  // namespace HalvoroWindows
