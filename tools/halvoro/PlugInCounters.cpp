#include "tools/halvoro/PlugInCounters.h"

#include <dlfcn.h>

namespace halvoro {

std::optional<VellicorTunnelCounters> ReadPlugInCounters() {
  // RTLD_NOLOAD: only a library activation has loaded already (matched by its soname); the
  // reference taken is dropped again at once, the library stays loaded by activation.
  void* library = dlopen("libVellicor.so", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return std::nullopt;
  auto read = reinterpret_cast<VellicorReadTunnelCountersFn>(dlsym(library, kVellicorReadTunnelCountersSymbol));
  std::optional<VellicorTunnelCounters> result;
  if (read != nullptr) {
    VellicorTunnelCounters counters{};
    counters.size = sizeof counters;
    if (read(&counters) == 1) result = counters;
  }
  dlclose(library);
  return result;
}

}  // namespace halvoro
