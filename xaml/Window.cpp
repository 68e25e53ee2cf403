/*
 * Holds the process's current window behind one mutex, and each window's content and activation
 * behind another. Replaced objects are moved out under the lock and released after it, so their
 * destructors can call back in without deadlocking.
 */
#include "xaml/Window.h"

#include <utility>

#include "xaml/Frame.h"

namespace xaml {
namespace {

std::mutex currentMutex;
std::shared_ptr<Window> currentWindow;

}  // namespace

std::shared_ptr<Window> Window::Current() {
  std::lock_guard lock(currentMutex);
  return currentWindow;
}

std::shared_ptr<Window> Window::CreateCurrent() {
  auto window = std::make_shared<Window>();
  std::shared_ptr<Window> previous;
  {
    std::lock_guard lock(currentMutex);
    previous = std::exchange(currentWindow, window);
  }
  return window;  // `previous` is released outside the lock
}

void Window::ReleaseCurrent() {
  // Declared outside the locked block so that it is destroyed after the mutex is released.
  std::shared_ptr<Window> previous;
  {
    std::lock_guard lock(currentMutex);
    previous = std::move(currentWindow);
    currentWindow.reset();
  }
}

std::shared_ptr<platform::IInspectable> Window::Content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void Window::Content(std::shared_ptr<platform::IInspectable> content) {
  std::shared_ptr<platform::IInspectable> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(content_, std::move(content));
  }
}

void Window::Activate() {
  std::lock_guard lock(mutex_);
  activated_ = true;
}

bool Window::IsActivated() const {
  std::lock_guard lock(mutex_);
  return activated_;
}

void EnsureRootFrame() {
  auto window = Window::Current();
  if (!window) return;
  // Content() has released the window's mutex by the time the setter takes it again.
  if (!window->Content()) window->Content(std::make_shared<Frame>());
  // Also activates a window whose existing content was kept.
  window->Activate();
}

}  // namespace xaml
