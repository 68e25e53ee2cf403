// `halvoro demo` in the program: loads the demo's module and hands over to it.
#include <string>

#include "platform/foundation/Console.h"
#include "tools/halvoro/ProgramModule.h"
#include "tools/halvoro/demo/DemoModule.h"

namespace halvoro {

int LoadAndRunDemo(bool relay, std::atomic<bool>& stopSignal) {
  std::string error;
  const auto entry = reinterpret_cast<DemoEntry>(LoadProgramModule(kDemoModuleName, kDemoEntryName, error));
  if (entry == nullptr) {
    platform::WriteErrLine("halvoro: the demo cannot run: " + error);
    return 1;
  }
  return entry(relay, &stopSignal);
}

}  // namespace halvoro
