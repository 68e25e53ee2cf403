/*
 * Carries the app from registration to exit code. Registration comes first, then the signal
 * watcher, then Start, whose callback makes the App and queues a check on the window's dispatcher
 * that logs and judges the launch. The callbacks capture locals of RunApp by reference, so they
 * depend on RunApp still being in progress when they run.
 */
#include "HalvoroWindows/ProcessEntry.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "HalvoroWindows/ActivationExports.h"
#include "HalvoroWindows/App.h"
#include "HalvoroWindows/LaunchReport.h"
#include "HalvoroWindows/StopSignals.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "xaml/Application.h"
#include "xaml/LibraryMetadataProviders.h"
#include "xaml/Window.h"

namespace HalvoroWindows {
namespace {

std::string Hex(platform::HRESULT code) {
  // The text needs 11 bytes: "0x", eight digits and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

int RunApp(bool exitAfterLaunch) {
  RegisterActivatableClasses();
  xaml::RegisterLibraryMetadataProviders();

  // Declared before signals and so destroyed after it, when the watcher thread that writes this
  // flag has been joined.
  std::atomic<bool> stopRequested{false};
  std::unique_ptr<StopSignals> signals;
  if (!exitAfterLaunch) {
    signals = std::make_unique<StopSignals>([&stopRequested] {
      // The flag is set before the application is looked up, so a stop that comes too early to
      // find one is still seen by the queued check below.
      stopRequested = true;
      if (auto app = xaml::Application::Current()) app->Exit();
    });
  }

  int exitCode = 0;  // written on the UI thread only
  try {
    xaml::Application::Start([&](const xaml::ApplicationInitializationCallbackParams&) {
      xaml::Application::Make<App>();
      platform::OutputDebugStringUtf8("HalvoroWindows: application created\n");
      // Runs once the launch is done: the dispatcher starts after OnLaunched.
      xaml::Window::Current()->Dispatcher().RunAsync([&] {
        auto report = InspectLaunch();
        LogLaunchReport(report);
        if (report.Ready()) {
          platform::WriteOutLine("HalvoroWindows: showing " + platform::ToUtf8(report.componentName));
        } else {
          platform::WriteErrLine("HalvoroWindows: the main page does not show the root view bound to the host");
        }
        // A stop request that arrives after this check leaves exitCode at 0.
        if (exitAfterLaunch || stopRequested) {
          exitCode = report.Ready() ? 0 : 1;
          xaml::Application::Current()->Exit();
        }
      });
    });
  } catch (const platform::PlatformError& error) {
    platform::WriteErrLine("HalvoroWindows: the app could not run: " + error.messageUtf8() + " (" + Hex(error.code()) + ")");
    return 1;
  }
  return exitCode;
}

}  // namespace HalvoroWindows
