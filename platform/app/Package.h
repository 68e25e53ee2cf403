#pragma once
// The current app package: its family name (a setting) and its folder, where the component
// libraries and the shipped files lie. All functions are thread-safe.
#include <filesystem>

#include "platform/foundation/Text.h"

namespace platform::app {

inline constexpr char16_t kDefaultPackageFamilyName[] = u"Halvoro_1.0.0.0_x64__halvoro";

hstring PackageFamilyName();
void SetPackageFamilyName(hstring familyName);  // an empty name restores the default

// The folder set by SetPackageFolder; else $HALVORO_PACKAGE_DIR when set and not empty; else the
// folder holding libhalvoro_platform.so.
std::filesystem::path PackageFolder();
void SetPackageFolder(const std::filesystem::path& folder);  // an empty path restores the default

}  // namespace platform::app
