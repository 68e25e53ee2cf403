#pragma once
// The activation factories of the library's two runtime classes. The library makes a new factory
// object for every request and does not cache its own factories.
#include <memory>
#include <string_view>

#include "platform/foundation/Activation.h"

namespace Vellicor {

// A new factory for exactly "Vellicor.ReactPackageProvider" or "Vellicor.VpnBackgroundTask"
// (case-sensitive, whole name); null for any other name.
std::shared_ptr<platform::IActivationFactory> MakeActivationFactory(std::u16string_view className);

}  // namespace Vellicor
