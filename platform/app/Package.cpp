/*
 * Holds two process-wide settings, the family name and the package folder, behind one mutex. The
 * folder is worked out on each call, so a changed setting counts from the next call on; the
 * environment and library lookups run after the lock is released.
 */
#include "platform/app/Package.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "platform/foundation/PlatformError.h"

namespace platform::app {
namespace {

std::mutex packageMutex;
hstring familyName = kDefaultPackageFamilyName;  // guarded by packageMutex
std::filesystem::path configuredFolder;          // guarded by packageMutex; empty: the default
const char libraryMarker = 0;                    // an address inside libhalvoro_platform.so

// The folder of the shared library that holds libraryMarker: libhalvoro_platform.so.
std::filesystem::path PlatformLibraryFolder() {
  Dl_info info{};
  if (dladdr(&libraryMarker, &info) == 0 || !info.dli_fname || !*info.dli_fname) {
    throw PlatformError(E_FAIL, "Cannot find the package folder: the platform library's location is unknown.");
  }
  std::error_code error;
  // canonical follows symbolic links, so a linked library yields the folder of the real file, not
  // of the link. If that fails, the path is just made absolute.
  std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
  if (error) library = std::filesystem::absolute(info.dli_fname);
  return library.parent_path();
}

}  // namespace

hstring PackageFamilyName() {
  std::lock_guard lock(packageMutex);
  return familyName;
}

void SetPackageFamilyName(hstring name) {
  std::lock_guard lock(packageMutex);
  familyName = name.empty() ? hstring(kDefaultPackageFamilyName) : std::move(name);
}

std::filesystem::path PackageFolder() {
  {
    std::lock_guard lock(packageMutex);
    // The result is copied before the lock is released, so a concurrent SetPackageFolder cannot
    // change it halfway.
    if (!configuredFolder.empty()) return configuredFolder;
  }
  if (const char* dir = std::getenv("HALVORO_PACKAGE_DIR"); dir && *dir) return dir;
  return PlatformLibraryFolder();
}

void SetPackageFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(packageMutex);
  configuredFolder = folder;
}

}  // namespace platform::app
