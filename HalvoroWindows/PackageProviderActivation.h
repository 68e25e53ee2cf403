#pragma once
// Package providers made by runtime class name.
#include <memory>
#include <string_view>

#include "reactnative/ReactPackageProvider.h"

namespace HalvoroWindows {

// Activates the class (a registered class, else the package folder's library of the longest
// dotted prefix that knows it) and takes the instance as a package provider. Throws
// PlatformError(CLASS_E_CLASSNOTAVAILABLE) when no one can activate the class and
// PlatformError(E_NOINTERFACE) when the instance is no package provider.
std::shared_ptr<reactnative::IReactPackageProvider> CreatePackageProvider(std::u16string_view className);

}  // namespace HalvoroWindows
