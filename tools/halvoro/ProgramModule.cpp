#include "tools/halvoro/ProgramModule.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/app/Package.h"

namespace halvoro {

namespace {

// The module's path: beside libhalvoro_platform.so, found from the address of one of its
// functions. A bare name would rely on the program's run path, which dlopen does not consult
// when a sanitizer's interceptor makes the call.
std::string ModulePath(const char* fileName) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&platform::app::PackageFolder), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0') {
    return fileName;
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / fileName).string();
}

}  // namespace

void* LoadProgramModule(const char* fileName, const char* entryName, std::string& error) {
  void* module = dlopen(ModulePath(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    error = why ? why : fileName;
    return nullptr;
  }
  void* entry = dlsym(module, entryName);
  if (entry == nullptr) {
    error = std::string(fileName) + " has no " + entryName;
    dlclose(module);
    return nullptr;
  }
  return entry;
}

}  // namespace halvoro
