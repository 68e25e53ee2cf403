// `halvoro ui` in the program: loads the web page's module and hands over to it.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "platform/app/Package.h"
#include "platform/foundation/Console.h"
#include "tools/halvoro/ui/UiModule.h"

namespace halvoro::ui {

namespace {

// The module's path: beside libhalvoro_platform.so, found from the address of one of its
// functions. A bare name would rely on the program's run path, which dlopen does not consult
// when a sanitizer's interceptor makes the call.
std::string UiModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&platform::app::PackageFolder), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0') {
    return kUiModuleName;
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / kUiModuleName).string();
}

}  // namespace

int LoadAndRunUi(const UiOptions& options, std::atomic<bool>& stopSignal) {
  void* module = dlopen(UiModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    platform::WriteErrLine(std::string("halvoro: the web page cannot be served: ") + (why ? why : kUiModuleName));
    return 1;
  }
  const auto entry = reinterpret_cast<UiEntry>(dlsym(module, kUiEntryName));
  if (entry == nullptr) {
    platform::WriteErrLine(std::string("halvoro: the web page cannot be served: ") + kUiModuleName + " has no " + kUiEntryName);
    dlclose(module);
    return 1;
  }
  // The module stays loaded until the process ends: its threads have ended by now, but its
  // objects' destructors may still run at exit.
  return entry(&options, &stopSignal);
}

}  // namespace halvoro::ui
