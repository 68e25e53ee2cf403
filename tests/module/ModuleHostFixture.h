/*
 * Lets a test use the library as JavaScript would, with no real tunnel behind it. SetUp empties
 * the VPN platform, registers the fake background task and loads a host whose package provider
 * came through the library's export. Call sends one method and waits for its result; Events waits
 * for delivery and returns a copy of what the listener stored. The listener and Events share
 * events_ under one mutex. The stop request and the status callback are process-wide, so TearDown
 * resets them once the host is gone.
 */
#pragma once
// A React Native host loaded with the library's package provider (activated through the library's
// own export), a listener collecting "vpnStatusDidChange" events, the in-process VPN platform and
// the fake background task.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeBackgroundTask.h"
#include "Vellicor/module/HVVPNInterface.h"
#include "Vellicor/plugin/StatusLink.h"
#include "VpnPlatformFixture.h"
#include "platform/foundation/Activation.h"
#include "reactnative/ReactNativeHost.h"
#include "reactnative/ReactPackageProvider.h"

extern "C" platform::HRESULT DllGetActivationFactory(const char16_t* classId, std::size_t length,
                                                     std::shared_ptr<platform::IActivationFactory>* factory);

namespace module_test {

// Generous bound so that a hung call fails the test instead of stalling the run; not a timing check.
inline constexpr std::chrono::seconds kHangGuard{60};

inline std::shared_ptr<reactnative::IReactPackageProvider> ActivatePackageProvider() {
  constexpr std::u16string_view name = u"Vellicor.ReactPackageProvider";
  std::shared_ptr<platform::IActivationFactory> factory;
  // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions that return void.
  EXPECT_EQ(DllGetActivationFactory(name.data(), name.size(), &factory), platform::S_OK);
  return platform::As<reactnative::IReactPackageProvider>(factory->ActivateInstance());
}

class ModuleHostTest : public VpnPlatformTest {
 protected:
  void SetUp() override {
    VpnPlatformTest::SetUp();
    // The fake task and the listener are both in place before LoadInstance, so nothing the loaded
    // module starts or emits can slip past them.
    FakeBackgroundTask::Register();
    Vellicor::stopRequested.store(0);
    host_ = MakeHost();
    host_->AddEventListener(Vellicor::kEventEmitterName, Vellicor::kStatusEventName, [this](const reactnative::JSValue& arg) {
      std::lock_guard lock(eventsMutex_);
      events_.push_back(arg);
    });
    host_->LoadInstance();
  }

  void TearDown() override {
    // Calls still running may use the module and the listener, so they are waited for before the
    // host is destroyed.
    if (host_) host_->WaitForCallsFinished(kHangGuard);
    host_.reset();
    Vellicor::SetStatusCallback({});
    Vellicor::stopRequested.store(0);
    FakeBackgroundTask::Unregister();
    VpnPlatformTest::TearDown();
  }

  static std::unique_ptr<reactnative::ReactNativeHost> MakeHost() {
    auto host = std::make_unique<reactnative::ReactNativeHost>();
    host->InstanceSettings()->PackageProviders().push_back(ActivatePackageProvider());
    return host;
  }

  reactnative::CallResult Call(std::u16string_view method, reactnative::JSValue args = reactnative::JSValue::array()) {
    auto result = host_->CallMethod(Vellicor::kModuleName, method, std::move(args)).WaitForSettled(kHangGuard);
    EXPECT_TRUE(result.has_value()) << "the call did not settle";
    // A call that timed out has already failed the test; the default result only lets the caller
    // run on.
    return result.value_or(reactnative::CallResult{});
  }

  std::vector<reactnative::JSValue> Events() {
    // Without this wait, an event emitted but not yet delivered would be missing from the copy.
    EXPECT_TRUE(host_->WaitForEventsDelivered(kHangGuard));
    std::lock_guard lock(eventsMutex_);
    return events_;
  }

  std::shared_ptr<Vellicor::HVVPNInterface> Module() const {
    return std::dynamic_pointer_cast<Vellicor::HVVPNInterface>(host_->ModuleObject(Vellicor::kModuleName));
  }

  static reactnative::JSValue StatusEvent(const char* status, const char* mac) {
    return reactnative::JSValue{{"status", status}, {"mac", mac}};
  }

  std::unique_ptr<reactnative::ReactNativeHost> host_;
  std::mutex eventsMutex_;
  std::vector<reactnative::JSValue> events_;  // guarded by eventsMutex_
};

}  // namespace module_test
