/*
 * Takes a snapshot of what the app shows and turns it into log lines. InspectLaunch walks from the
 * application to the window, its frame, the page and the root view; a missing step makes all later
 * ones null, so the flags tell how far the chain reached. LogLaunchReport works from the snapshot
 * alone and does not touch the live objects.
 */
#include "HalvoroWindows/LaunchReport.h"

#include "HalvoroWindows/App.h"
#include "HalvoroWindows/MainPage.h"
#include "platform/foundation/DebugOutput.h"
#include "xaml/Application.h"
#include "xaml/Frame.h"
#include "xaml/Window.h"

namespace HalvoroWindows {

LaunchReport InspectLaunch() {
  LaunchReport report;
  auto app = std::dynamic_pointer_cast<App>(xaml::Application::Current());
  // With no application, or one of another type, the report keeps its defaults and Ready() is
  // false.
  if (!app) return report;
  report.packageProviders = app->PackageProviders().size();

  auto window = xaml::Window::Current();
  // The cast gives null for content of another type as well as for no content, so both count as
  // "no frame".
  auto frame = window ? std::dynamic_pointer_cast<xaml::Frame>(window->Content()) : nullptr;
  report.frameShown = frame != nullptr;
  auto page = frame ? std::dynamic_pointer_cast<MainPage>(frame->Content()) : nullptr;
  report.mainPageShown = page != nullptr;
  auto view = page ? page->RootView() : nullptr;
  report.rootViewConnected = view != nullptr;
  if (!view) return report;
  // Two null hosts would compare equal; the null check keeps an unbound view from counting as
  // bound.
  report.rootViewBoundToHost = view->ReactNativeHost() != nullptr && view->ReactNativeHost() == app->Host();
  report.componentShown = view->IsShowingComponent();
  report.componentName = view->ShownComponentName();
  report.modules = app->Host()->ModuleNames();
  return report;
}

void LogLaunchReport(const LaunchReport& report) {
  auto line = [](const std::string& text) { platform::OutputDebugStringUtf8("HalvoroWindows: " + text + "\n"); };
  line("React Native host configured with " + std::to_string(report.packageProviders) + " package providers");
  line(report.frameShown ? "the window shows the root frame" : "the window shows no root frame");
  line(report.mainPageShown ? "the root frame shows HalvoroWindows.MainPage" : "the root frame shows no main page");
  if (!report.rootViewConnected) {
    line("the main page has no root view");
    // InspectLaunch stops at a missing root view too, so the remaining fields would hold nothing
    // but defaults.
    return;
  }
  line(report.rootViewBoundToHost ? "the root view is bound to the application's React Native host"
                                  : "the root view is not bound to the application's React Native host");
  line(report.componentShown ? "the root view shows the component " + platform::ToUtf8(report.componentName)
                             : "the root view shows no component");
  std::string modules;
  // The separator goes in front of every name but the first: A and B give "A, B".
  for (const auto& name : report.modules) modules += (modules.empty() ? "" : ", ") + platform::ToUtf8(name);
  line("native modules: " + (modules.empty() ? std::string("none") : modules));
}

}  // namespace HalvoroWindows
