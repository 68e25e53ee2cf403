/*
 * Runs the life of the app on the calling thread and keeps the one application object in a
 * process-wide pointer guarded by a mutex. Start creates the window, runs the callback, picks up
 * the object that Register stored meanwhile, calls its overrides and then blocks in the
 * dispatcher. However Start ends after taking the `starting` flag, a local guard releases the
 * window and the application and clears the flag.
 */
#include "xaml/Application.h"

#include <atomic>

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "xaml/MarkupLoader.h"
#include "xaml/Window.h"

namespace xaml {
namespace {

std::mutex currentMutex;
std::shared_ptr<Application> currentApplication;
std::atomic<bool> starting{false};

// The failure being handled, as a platform error that keeps its result code and message.
platform::PlatformError CaughtFailure() {
  return platform::PlatformError(platform::ResultFromCaughtException(), platform::MessageFromCaughtException());
}

}  // namespace

Application::~Application() = default;

std::shared_ptr<Application> Application::Current() {
  std::lock_guard lock(currentMutex);
  return currentApplication;
}

void Application::Register(std::shared_ptr<Application> app) {
  std::lock_guard lock(currentMutex);
  // Make has already constructed the new object at this point. On refusal the registered object
  // stays current, and Make's reference to the new one goes as the exception unwinds.
  if (currentApplication) {
    throw platform::PlatformError(platform::E_ILLEGAL_METHOD_CALL, "An application object exists already");
  }
  currentApplication = std::move(app);
}

void Application::Release() {
  std::shared_ptr<Application> app;
  {
    std::lock_guard lock(currentMutex);
    app = std::move(currentApplication);
    currentApplication.reset();
  }
  // The application object is still held by `app` here, so it outlives the framework's reference
  // to the window.
  Window::ReleaseCurrent();
  // `app` goes last, outside the lock: its destructor may ask for the current application.
}

void Application::Start(const ApplicationInitializationCallback& callback,
                        std::shared_ptr<LaunchActivatedEventArgs> launchArgs) {
  // exchange sets the flag and returns its old value in one step, so of two threads calling at
  // once only one sees false. The refused call throws before the guard below exists, and so
  // neither releases the running app nor clears its flag.
  if (starting.exchange(true)) {
    throw platform::PlatformError(platform::E_ILLEGAL_METHOD_CALL, "The application is running already");
  }
  // Declared before `window` and `app`, so it is destroyed after them: Start's own references are
  // gone when Release runs. The flag is cleared last, which keeps another Start out until the old
  // app has been released.
  struct EndOfApp {
    ~EndOfApp() {
      Release();
      starting = false;
    }
  } endOfApp;

  auto window = Window::CreateCurrent();
  try {
    if (callback) callback(ApplicationInitializationCallbackParams{});
  } catch (...) {
    auto failure = CaughtFailure();
    platform::OutputDebugStringUtf8("Application start failed: " + failure.messageUtf8() + "\n");
    throw failure;
  }
  auto app = Current();
  if (!app) throw platform::PlatformError(platform::E_UNEXPECTED, "The start callback created no application object");

  if (!launchArgs) launchArgs = std::make_shared<LaunchActivatedEventArgs>();
  try {
    app->OnWindowCreated(std::make_shared<WindowCreatedEventArgs>(window));
    app->OnLaunched(launchArgs);
    app.reset();  // the framework's own reference keeps the application alive
    // Blocks until a stop is asked for or a work item throws. The dispatcher remembers a stop
    // asked for during OnLaunched, and then returns at once.
    window->Dispatcher().ProcessEvents();
  } catch (...) {
    auto failure = CaughtFailure();
    platform::OutputDebugStringUtf8("Application failed: " + failure.messageUtf8() + "\n");
    throw failure;
  }
}

void Application::LoadComponent(const std::shared_ptr<platform::IInspectable>& component,
                                const platform::app::Uri& resourceLocator, ComponentResourceLocation) {
  LoadMarkup(component, resourceLocator);
}

void Application::Exit() {
  // Only asks for the stop; the release happens when Start returns. Without a current window this
  // does nothing.
  if (auto window = Window::Current()) window->Dispatcher().StopProcessEvents();
}

void Application::OnLaunched(const EventArgs&) {}
void Application::OnActivated(const EventArgs&) {}
void Application::OnFileActivated(const EventArgs&) {}
void Application::OnSearchActivated(const EventArgs&) {}
void Application::OnShareTargetActivated(const EventArgs&) {}
void Application::OnFileOpenPickerActivated(const EventArgs&) {}
void Application::OnFileSavePickerActivated(const EventArgs&) {}
void Application::OnCachedFileUpdaterActivated(const EventArgs&) {}
void Application::OnWindowCreated(const EventArgs&) {}
void Application::OnBackgroundActivated(const EventArgs&) {}

}  // namespace xaml
