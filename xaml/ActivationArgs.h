#pragma once
// The arguments the framework hands to the application's launch and activation overrides.
// They travel as objects (std::shared_ptr<platform::IInspectable>); take them as the type the
// override expects with platform::As.
#include <memory>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"

namespace xaml {

class Window;

enum class ActivationKind : int {
  Launch = 0, Search = 1, ShareTarget = 2, File = 3, Protocol = 4, FileOpenPicker = 5,
  FileSavePicker = 6, CachedFileUpdater = 7
};

enum class ApplicationExecutionState : int { NotRunning = 0, Running = 1, Suspended = 2, Terminated = 3, ClosedByUser = 4 };

struct IActivatedEventArgs : virtual platform::IInspectable {
  virtual ActivationKind Kind() const = 0;
  virtual ApplicationExecutionState PreviousExecutionState() const = 0;
};

// A launch: the argument string the app was started with (empty when none).
class LaunchActivatedEventArgs final : public IActivatedEventArgs {
 public:
  explicit LaunchActivatedEventArgs(platform::hstring arguments = {},
                                    ApplicationExecutionState previous = ApplicationExecutionState::NotRunning)
      : arguments_(std::move(arguments)), previous_(previous) {}
  const platform::hstring& Arguments() const noexcept { return arguments_; }
  ActivationKind Kind() const override { return ActivationKind::Launch; }
  ApplicationExecutionState PreviousExecutionState() const override { return previous_; }

 private:
  platform::hstring arguments_;
  ApplicationExecutionState previous_;
};

// Any other activation, by kind (protocol, file, ...).
class ActivatedEventArgs final : public IActivatedEventArgs {
 public:
  explicit ActivatedEventArgs(ActivationKind kind,
                              ApplicationExecutionState previous = ApplicationExecutionState::NotRunning)
      : kind_(kind), previous_(previous) {}
  ActivationKind Kind() const override { return kind_; }
  ApplicationExecutionState PreviousExecutionState() const override { return previous_; }

 private:
  ActivationKind kind_;
  ApplicationExecutionState previous_;
};

class WindowCreatedEventArgs final : public virtual platform::IInspectable {
 public:
  explicit WindowCreatedEventArgs(std::shared_ptr<xaml::Window> window) : window_(std::move(window)) {}
  const std::shared_ptr<xaml::Window>& Window() const noexcept { return window_; }

 private:
  std::shared_ptr<xaml::Window> window_;
};

}  // namespace xaml
