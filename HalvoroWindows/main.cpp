// HalvoroWindows: the app host. See ProcessEntry.h.
#include <string>
#include <string_view>

#include "HalvoroWindows/ProcessEntry.h"
#include "platform/foundation/Console.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: HalvoroWindows [--exit-after-launch]\n"
    "  --exit-after-launch  end once launched: exit code 0 when the main page shows the root view\n"
    "                       bound to the React Native host, 1 otherwise\n"
    "The package folder (libraries, MainPage.xaml, the script bundle) is the folder of\n"
    "libhalvoro_platform.so, or $HALVORO_PACKAGE_DIR. HALVORO_DEBUG=1 shows the debug output.";

}  // namespace

// Arguments are handled from left to right, and the first one that ends the program decides.
// "--help --other" prints the usage and returns 0, while "--other --help" reports the unknown
// argument and returns 2. With no arguments the app runs until it is stopped.
int main(int argc, char* argv[]) {
  bool exitAfterLaunch = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--exit-after-launch") {
      exitAfterLaunch = true;
    } else if (argument == "--help" || argument == "-h") {
      platform::WriteOutLine(kUsage);
      return 0;
    } else {
      platform::WriteErrLine("HalvoroWindows: unknown argument " + std::string(argument));
      platform::WriteErrLine(kUsage);
      // Code 2 keeps a wrong command line apart from 1, which RunApp returns for a failed launch.
      return 2;
    }
  }
  return HalvoroWindows::RunApp(exitAfterLaunch);
}
