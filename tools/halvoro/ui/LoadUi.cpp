// `halvoro ui` in the program: loads the web page's module and hands over to it.
#include <string>

#include "platform/foundation/Console.h"
#include "tools/halvoro/ProgramModule.h"
#include "tools/halvoro/ui/UiModule.h"

namespace halvoro::ui {

int LoadAndRunUi(const UiOptions& options, std::atomic<bool>& stopSignal) {
  std::string error;
  const auto entry = reinterpret_cast<UiEntry>(LoadProgramModule(kUiModuleName, kUiEntryName, error));
  if (entry == nullptr) {
    platform::WriteErrLine("halvoro: the web page cannot be served: " + error);
    return 1;
  }
  return entry(&options, &stopSignal);
}

}  // namespace halvoro::ui
