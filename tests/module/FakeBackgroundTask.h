#pragma once
// A stand-in for "Vellicor.VpnBackgroundTask", registered with the platform's activation registry
// while a test runs, so that a profile connect runs no real tunnel. Each run records the stop
// request as it found it and runs the test's hook (which may play the plug-in's part: report a
// status, call the module, ...).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Vellicor/plugin/StatusLink.h"
#include "platform/app/BackgroundTask.h"
#include "platform/foundation/Activation.h"
#include "platform/vpn/VpnManagementAgent.h"

namespace module_test {

class FakeBackgroundTask final : public platform::app::IBackgroundTask {
 public:
  struct Shared {
    std::mutex mutex;
    std::function<void()> hook;                 // guarded by mutex
    std::atomic<int> runs{0};
    std::atomic<int> stopRequestedAtLastRun{-1};
  };

  static Shared& State() {
    static Shared state;
    return state;
  }

  static void Register() {
    State().runs = 0;
    State().stopRequestedAtLastRun = -1;
    SetHook({});
    platform::RegisterActivatableClass(std::u16string(platform::vpn::kVpnBackgroundTaskClass), [] {
      struct Factory final : platform::IActivationFactory {
        std::shared_ptr<platform::IInspectable> ActivateInstance() override { return std::make_shared<FakeBackgroundTask>(); }
      };
      return std::make_shared<Factory>();
    });
  }

  static void Unregister() {
    platform::UnregisterActivatableClass(platform::vpn::kVpnBackgroundTaskClass);
    SetHook({});
  }

  static void SetHook(std::function<void()> hook) {
    std::lock_guard lock(State().mutex);
    State().hook = std::move(hook);
  }

  void Run(const std::shared_ptr<platform::app::IBackgroundTaskInstance>& taskInstance) override {
    auto deferral = taskInstance->GetDeferral();
    State().stopRequestedAtLastRun = Vellicor::stopRequested.load();
    ++State().runs;
    std::function<void()> hook;
    {
      std::lock_guard lock(State().mutex);
      hook = State().hook;
    }
    if (hook) hook();
    deferral->Complete();
  }
};

}  // namespace module_test
