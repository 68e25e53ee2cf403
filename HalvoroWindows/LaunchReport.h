#pragma once
// What the app shows after its launch, read from the current window and application: whether the
// root frame shows the main page, and whether the page's root view is bound to the application's
// React Native host and shows the root component. The process entry logs it to the debug output
// and, when asked to exit after the launch, decides its exit code by it.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/foundation/Text.h"

namespace HalvoroWindows {

struct LaunchReport {
  std::size_t packageProviders = 0;   // of the application's React Native host
  bool frameShown = false;            // the window's content is a frame
  bool mainPageShown = false;         // the frame's content is a MainPage
  bool rootViewConnected = false;     // the markup connected the page's root view
  bool rootViewBoundToHost = false;   // the view's host is the application's host
  bool componentShown = false;        // the view shows a component of the loaded host
  platform::hstring componentName;    // the component the view shows
  std::vector<platform::hstring> modules;  // native modules of the host's loaded instance

  // The main page shows the root view bound to the application's host, showing its component.
  bool Ready() const { return mainPageShown && rootViewBoundToHost && componentShown; }
};

LaunchReport InspectLaunch();

// Writes the report to the debug output, one line per fact.
void LogLaunchReport(const LaunchReport& report);

}  // namespace HalvoroWindows
