// `halvoro ui` in the program: loads the web page's module and hands over to it.
#include <dlfcn.h>

#include <string>

#include "platform/foundation/Console.h"
#include "tools/halvoro/ui/UiModule.h"

namespace halvoro::ui {

int LoadAndRunUi(const UiOptions& options, std::atomic<bool>& stopSignal) {
  void* module = dlopen(kUiModuleName, RTLD_NOW | RTLD_LOCAL);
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
