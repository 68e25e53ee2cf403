// Activation by class name: the process's own registry first, then the component libraries of
// the package folder named after the class name's dotted prefixes, longest first.
#include "platform/foundation/Activation.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app/Package.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"

namespace platform {
namespace {

using FactoryMaker = std::function<std::shared_ptr<IActivationFactory>()>;

std::mutex registryMutex;
std::map<std::u16string, FactoryMaker, std::less<>>& Registry() {
  static auto* registry = new std::map<std::u16string, FactoryMaker, std::less<>>();  // guarded by registryMutex
  return *registry;
}

// Libraries loaded by activation, by file path. They are never closed: objects they made may live
// anywhere in the process.
std::mutex librariesMutex;
std::map<std::filesystem::path, void*>& Libraries() {
  static auto* libraries = new std::map<std::filesystem::path, void*>();  // guarded by librariesMutex
  return *libraries;
}

[[noreturn]] void ThrowNotAvailable(std::u16string_view className) {
  throw PlatformError(CLASS_E_CLASSNOTAVAILABLE, std::u16string(className));
}

bool IsIdentifierChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// The library names to try for a class name, longest prefix first: "A.B.C" gives "A.B", "A".
// A name that is not dotted identifiers gives none, so no class name can reach a file outside the
// package folder.
std::vector<std::u16string> LibraryPrefixes(std::u16string_view className) {
  std::vector<std::u16string> prefixes;
  bool segmentEmpty = true;
  for (char16_t c : className) {
    if (c == u'.') {
      if (segmentEmpty) return {};
      segmentEmpty = true;
    } else if (IsIdentifierChar(c)) {
      segmentEmpty = false;
    } else {
      return {};
    }
  }
  if (segmentEmpty) return {};
  for (std::size_t dot = className.rfind(u'.'); dot != std::u16string_view::npos && dot > 0;
       dot = className.rfind(u'.', dot - 1)) {
    prefixes.emplace_back(className.substr(0, dot));
  }
  return prefixes;
}

// The library at path, loaded once; null when it does not exist or cannot be loaded.
void* LoadLibrary(const std::filesystem::path& path) {
  {
    std::lock_guard lock(librariesMutex);
    if (auto it = Libraries().find(path); it != Libraries().end()) return it->second;
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  // Loaded outside the lock: a library's initialisers may activate classes themselves.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    OutputDebugStringUtf8("Activation: cannot load " + path.string() + ": " + (why ? why : "unknown error") + "\n");
    return nullptr;
  }
  std::lock_guard lock(librariesMutex);
  auto [it, inserted] = Libraries().emplace(path, handle);
  if (!inserted) dlclose(handle);  // another thread loaded it meanwhile; drop the extra reference
  return it->second;
}

// Asks one library for the factory. Null when the library does not know the class.
std::shared_ptr<IActivationFactory> FactoryFromLibrary(const std::filesystem::path& path, std::u16string_view className) {
  void* handle = LoadLibrary(path);
  if (!handle) return nullptr;
  auto getFactory = reinterpret_cast<DllGetActivationFactoryFn>(dlsym(handle, "DllGetActivationFactory"));
  if (!getFactory) return nullptr;
  std::shared_ptr<IActivationFactory> factory;
  HRESULT hr = E_FAIL;
  try {
    hr = getFactory(className.data(), className.size(), &factory);
  } catch (...) {
    hr = ResultFromCaughtException();
  }
  if (hr == CLASS_E_CLASSNOTAVAILABLE) return nullptr;
  if (Failed(hr)) {
    PlatformError recorded = LastRecordedError();
    if (recorded.code() == hr && !recorded.message().empty()) throw recorded;
    throw PlatformError(hr, u"Activating " + std::u16string(className) + u" failed in " + FromUtf8(path.string()));
  }
  return factory;
}

}  // namespace

void RegisterActivatableClass(std::u16string name, std::function<std::shared_ptr<IActivationFactory>()> makeFactory) {
  std::lock_guard lock(registryMutex);
  Registry().insert_or_assign(std::move(name), std::move(makeFactory));
}

bool UnregisterActivatableClass(std::u16string_view name) {
  std::lock_guard lock(registryMutex);
  auto it = Registry().find(name);
  if (it == Registry().end()) return false;
  Registry().erase(it);
  return true;
}

std::shared_ptr<IActivationFactory> GetActivationFactory(std::u16string_view className) {
  if (className.empty()) ThrowNotAvailable(className);
  FactoryMaker maker;
  {
    std::lock_guard lock(registryMutex);
    if (auto it = Registry().find(className); it != Registry().end()) maker = it->second;
  }
  if (maker) {
    // Made outside the lock: a factory may activate other classes while it is made.
    if (auto factory = maker()) return factory;
    ThrowNotAvailable(className);
  }
  const std::vector<std::u16string> prefixes = LibraryPrefixes(className);
  if (prefixes.empty()) ThrowNotAvailable(className);
  const std::filesystem::path folder = app::PackageFolder();
  for (const std::u16string& prefix : prefixes) {
    if (auto factory = FactoryFromLibrary(folder / ("lib" + ToUtf8(prefix) + ".so"), className)) return factory;
  }
  ThrowNotAvailable(className);
}

std::shared_ptr<IInspectable> ActivateInstance(std::u16string_view className) {
  return GetActivationFactory(className)->ActivateInstance();
}

HRESULT LibraryCanUnloadNow(const std::filesystem::path& library) {
  void* handle = nullptr;
  {
    std::lock_guard lock(librariesMutex);
    if (auto it = Libraries().find(library); it != Libraries().end()) handle = it->second;
  }
  if (!handle) throw PlatformError(E_INVALIDARG, "Activation has not loaded the library " + library.string());
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  return canUnload ? canUnload() : S_FALSE;
}

}  // namespace platform
