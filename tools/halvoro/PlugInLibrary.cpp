#include "tools/halvoro/PlugInLibrary.h"

#include <dlfcn.h>

#include "Vellicor/plugin/TcpMssClampExport.h"

namespace halvoro {

bool WithPlugInFunction(const char* name, const std::function<void(void*)>& use) {
  // RTLD_NOLOAD: only a library activation has loaded already (matched by its soname); the
  // reference taken is dropped again after the call, the library stays loaded by activation.
  void* library = dlopen("libVellicor.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  void* function = dlsym(library, name);
  if (function != nullptr) use(function);
  dlclose(library);
  return function != nullptr;
}

std::optional<VellicorTunnelCounters> ReadPlugInCounters() {
  std::optional<VellicorTunnelCounters> result;
  WithPlugInFunction(kVellicorReadTunnelCountersSymbol, [&](void* function) {
    VellicorTunnelCounters counters{};
    counters.size = sizeof counters;
    if (reinterpret_cast<VellicorReadTunnelCountersFn>(function)(&counters) == 1) result = counters;
  });
  return result;
}

bool SetPlugInTcpMssClamp(bool on) {
  return WithPlugInFunction(kVellicorSetTcpMssClampSymbol, [on](void* function) {
    reinterpret_cast<VellicorSetTcpMssClampFn>(function)(on ? 1 : 0);
  });
}

}  // namespace halvoro
