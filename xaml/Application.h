#pragma once
// The application object and the start of the app.
//
// Start runs the app on the calling thread (its UI thread): it creates the window, calls the
// start callback, which creates the one application object with Application::Make<T>() and
// drops its own reference (the framework keeps the object alive), then tells the application
// that its window exists and that it was launched, and runs the window's dispatcher until Exit().
// At the end it releases the window and the application object.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/app/Uri.h"
#include "platform/foundation/Inspectable.h"
#include "xaml/ActivationArgs.h"

namespace xaml {

struct ApplicationInitializationCallbackParams {};
using ApplicationInitializationCallback = std::function<void(const ApplicationInitializationCallbackParams&)>;

enum class ComponentResourceLocation : int { Application = 0, Nested = 1 };

class Application : public virtual platform::IInspectable, public std::enable_shared_from_this<Application> {
 public:
  using EventArgs = std::shared_ptr<platform::IInspectable>;

  ~Application() override;

  // Runs the app as described above; returns once the app has ended. A failing start callback
  // (or one that creates no application object), a failing launch and a failing dispatcher item
  // end the app: Start then rethrows the failure as a PlatformError with its result code, after
  // releasing the window and any application object. `launchArgs` default to a launch with no
  // arguments. Throws PlatformError(E_ILLEGAL_METHOD_CALL) while another Start runs.
  static void Start(const ApplicationInitializationCallback& callback,
                    std::shared_ptr<LaunchActivatedEventArgs> launchArgs = nullptr);

  // The application object; null when there is none.
  static std::shared_ptr<Application> Current();

  // Creates the application object and makes it current; the framework keeps a reference until
  // the app ends (or Release). Throws PlatformError(E_ILLEGAL_METHOD_CALL) when an application
  // object exists already; a constructor that throws leaves none.
  template <class T, class... Args>
  static std::shared_ptr<T> Make(Args&&... args) {
    auto app = std::make_shared<T>(std::forward<Args>(args)...);
    Register(app);
    return app;
  }

  // Drops the framework's references to the application object and the window (the end of the
  // app; tests that drive an application object directly call it when done).
  static void Release();

  // Loads the markup at `resourceLocator` for `component`, which must be an IComponentConnector
  // (see xaml/MarkupLoader.h). Types are resolved through the current application, which must be
  // a metadata provider.
  static void LoadComponent(const std::shared_ptr<platform::IInspectable>& component,
                            const platform::app::Uri& resourceLocator,
                            ComponentResourceLocation location = ComponentResourceLocation::Application);

  // Ends Start's dispatcher loop (after the work item running now). Thread-safe.
  void Exit();

  // Overrides the framework calls; all do nothing here.
  virtual void OnLaunched(const EventArgs& args);
  virtual void OnActivated(const EventArgs& args);
  virtual void OnFileActivated(const EventArgs& args);
  virtual void OnSearchActivated(const EventArgs& args);
  virtual void OnShareTargetActivated(const EventArgs& args);
  virtual void OnFileOpenPickerActivated(const EventArgs& args);
  virtual void OnFileSavePickerActivated(const EventArgs& args);
  virtual void OnCachedFileUpdaterActivated(const EventArgs& args);
  virtual void OnWindowCreated(const EventArgs& args);
  virtual void OnBackgroundActivated(const EventArgs& args);

 protected:
  Application() = default;

 private:
  static void Register(std::shared_ptr<Application> app);
};

}  // namespace xaml
