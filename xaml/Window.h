#pragma once
// The app's window: one per process here (the app has one UI thread). It shows one piece of
// content (usually the root frame) and owns the UI thread's dispatcher.
#include <memory>
#include <mutex>

#include "platform/foundation/Inspectable.h"
#include "xaml/CoreDispatcher.h"

namespace xaml {

class Window : public virtual platform::IInspectable {
 public:
  // The current window; null before start-up has created it and after the app has ended.
  static std::shared_ptr<Window> Current();
  // Creates a new window and makes it current (start-up does this before it launches the app;
  // hosts and tests that drive an application object directly do it themselves).
  static std::shared_ptr<Window> CreateCurrent();
  // Drops the current window (the end of the app).
  static void ReleaseCurrent();

  std::shared_ptr<platform::IInspectable> Content() const;
  void Content(std::shared_ptr<platform::IInspectable> content);

  void Activate();
  bool IsActivated() const;

  CoreDispatcher& Dispatcher() { return dispatcher_; }

 private:
  mutable std::mutex mutex_;  // guards content_ and activated_
  std::shared_ptr<platform::IInspectable> content_;
  bool activated_ = false;
  CoreDispatcher dispatcher_;
};

// Leaves a root frame as the window's content: when the current window shows nothing, a new
// Frame becomes its content and the window is activated. Content already shown stays; without a
// current window nothing happens. This is what the React Native application base relies on.
void EnsureRootFrame();

}  // namespace xaml
