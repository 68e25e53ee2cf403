// The web page as a module of its own (libhalvoro_ui.so), loaded by `halvoro ui` only. The HTTP
// library pulls in its TLS library (GnuTLS); linking it into the program would map and relocate
// that in every `halvoro up`, resident memory that a tunnel never uses.
#include <atomic>
#include <exception>
#include <string>

#include "platform/foundation/Console.h"
#include "platform/foundation/PlatformError.h"
#include "tools/halvoro/ui/RunUi.h"
#include "tools/halvoro/ui/UiModule.h"

extern "C" __attribute__((visibility("default"))) int HalvoroRunUi(const halvoro::ui::UiOptions* options,
                                                                  std::atomic<bool>* stopSignal) {
  // No exception leaves the module: the program and the module each carry their own copy of
  // the client code.
  try {
    return halvoro::ui::RunUi(*options, *stopSignal);
  } catch (const platform::PlatformError& e) {
    platform::WriteErrLine("halvoro: " + e.messageUtf8());
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("halvoro: ") + e.what());
  }
  return 1;
}
