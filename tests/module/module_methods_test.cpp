#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "ModuleHostFixture.h"
#include "Vellicor/module/HVVPNInterface.h"
#include "Vellicor/plugin/StatusLink.h"

namespace module_test {
namespace {

using platform::vpn::InjectNextProfileResult;
using platform::vpn::ProfileOperation;
using platform::vpn::VpnManagementErrorStatus;
using reactnative::JSValue;

JSValue FullParams() { return JSValue::array({"vpn.example.org", "9000", "aa:bb", "pw", "10.0.0.0", "255.0.0.0", true}); }

using ModuleMethodsTest = ModuleHostTest;

TEST_F(ModuleMethodsTest, RegistersTheModuleWithItsEmitter) {
  EXPECT_EQ(host_->ModuleNames(), std::vector<platform::hstring>{u"HVVPNInterface"});
  EXPECT_EQ(host_->ModuleEventEmitterName(Vellicor::kModuleName), u"RCTDeviceEventEmitter");
}

TEST_F(ModuleMethodsTest, AFreshModuleIsDisconnectedWithoutMacOrConnectionType) {
  const auto status = Call(u"getVPNStatus");
  EXPECT_TRUE(status.resolved);
  EXPECT_EQ(status.value, StatusEvent("Disconnected", ""));
  const auto type = Call(u"getVPNConnectionType");
  EXPECT_TRUE(type.resolved);
  EXPECT_EQ(type.value, JSValue(""));
}

TEST_F(ModuleMethodsTest, MissingTrailingArgumentsReplaceEarlierValuesWithEmptyOrClear) {
  ASSERT_TRUE(Call(u"setVPNParams", FullParams()).resolved);
  ASSERT_TRUE(Call(u"setVPNParams", JSValue::array({"other.example.org", 1234, "cc:dd"})).resolved);

  const Vellicor::TunnelSettings settings = Module()->Settings();
  EXPECT_EQ(settings.hostname, u"other.example.org");
  EXPECT_EQ(settings.port, u"1234");  // a number arrives as the host's text of it
  EXPECT_EQ(settings.macAddress, u"cc:dd");
  EXPECT_EQ(settings.password, u"");
  EXPECT_EQ(settings.route, u"");
  EXPECT_EQ(settings.routeSubnet, u"");
  EXPECT_FALSE(settings.direct);
}

TEST_F(ModuleMethodsTest, StatusMacComesFromTheSettingsAndEventsCarryTheReportedIdentifier) {
  ASSERT_TRUE(Call(u"setVPNParams", FullParams()).resolved);
  Vellicor::ReportStatus(u"Connected", u"ee:ff", u"Direct");

  EXPECT_EQ(Call(u"getVPNStatus").value, StatusEvent("Connected", "aa:bb"));
  EXPECT_EQ(Events(), std::vector<JSValue>{StatusEvent("Connected", "ee:ff")});
}

TEST_F(ModuleMethodsTest, ConnectionTypeSurvivesADisconnectedReportWithoutType) {
  Vellicor::ReportStatus(u"Connected", u"aa:bb", u"Relay");
  Vellicor::ReportStatus(u"Disconnected", u"aa:bb", u"");

  EXPECT_EQ(Call(u"getVPNConnectionType").value, JSValue("Relay"));
  EXPECT_EQ(Call(u"getVPNStatus").value.at("status"), JSValue("Disconnected"));
  EXPECT_EQ(Events(), (std::vector<JSValue>{StatusEvent("Connected", "aa:bb"), StatusEvent("Disconnected", "aa:bb")}));
}

TEST_F(ModuleMethodsTest, StopWithoutTunnelResolvesAndLeavesTheRequestRaised) {
  const auto stop = Call(u"stopVPN");
  EXPECT_TRUE(stop.resolved);
  EXPECT_EQ(stop.value, JSValue(true));
  EXPECT_EQ(Vellicor::stopRequested.load(), 1);
  EXPECT_TRUE(platform::vpn::RecordedProfileOperations().empty()) << "stopVPN must not disconnect anything itself";
}

class StartRefusedTest : public ModuleHostTest, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(StartRefusedTest, StartResolvesAtOnceAndStartsNothing) {
  Vellicor::ReportStatus(GetParam(), u"aa:bb", u"");
  const auto eventsBefore = Events().size();

  const auto start = Call(u"startVPN");
  EXPECT_TRUE(start.resolved);
  EXPECT_EQ(start.value, JSValue(true));
  EXPECT_EQ(Events().size(), eventsBefore);
  EXPECT_TRUE(platform::vpn::RecordedProfileOperations().empty());
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 0);
}

// Anything but exactly "Disconnected" refuses a start.
INSTANTIATE_TEST_SUITE_P(Statuses, StartRefusedTest, ::testing::Values(u"Connecting", u"Connected", u"disconnected", u""));

TEST_F(ModuleMethodsTest, StartReportsConnectingBeforeAnyProfileWorkAndReturnsAfterTheSequence) {
  ASSERT_TRUE(Call(u"setVPNParams", FullParams()).resolved);

  std::promise<reactnative::PendingCall> startCall;
  std::shared_future<reactnative::PendingCall> startCallHandle = startCall.get_future().share();
  std::atomic<bool> returnedWhileTaskRan{true};
  std::string statusWhileTaskRan;
  FakeBackgroundTask::SetHook([&] {
    returnedWhileTaskRan = startCallHandle.get().HasReturned();
    statusWhileTaskRan = platform::ToUtf8(Module()->Status());
  });
  startCall.set_value(host_->CallMethod(Vellicor::kModuleName, u"startVPN"));
  const auto start = startCallHandle.get().WaitForSettled(kHangGuard);

  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(start->resolved);
  EXPECT_EQ(start->value, JSValue(true));
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);
  EXPECT_FALSE(returnedWhileTaskRan.load()) << "startVPN returned before the start sequence finished";
  EXPECT_EQ(statusWhileTaskRan, "Connecting");
  EXPECT_EQ(Events(), std::vector<JSValue>{StatusEvent("Connecting", "aa:bb")});

  const std::string debug = debug_.text();
  const auto startLine = debug.find("ZNK Start VPN Call (MODULE!!!) ZNK Start Async ");
  EXPECT_NE(startLine, std::string::npos) << debug;
  EXPECT_LT(debug.find("ZNK VPN State Change Callback\n"), startLine);
}

TEST_F(ModuleMethodsTest, AStopRequestedBeforeTheStartDoesNotCancelIt) {
  ASSERT_TRUE(Call(u"stopVPN").resolved);
  ASSERT_TRUE(Call(u"startVPN").resolved);
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);
  EXPECT_EQ(FakeBackgroundTask::State().stopRequestedAtLastRun.load(), 0);
}

TEST_F(ModuleMethodsTest, AStopRequestedDuringTheStartStaysForThePlugIn) {
  FakeBackgroundTask::SetHook([this] {
    auto stop = host_->CallMethod(Vellicor::kModuleName, u"stopVPN").WaitForSettled(kHangGuard);
    ASSERT_TRUE(stop.has_value() && stop->resolved);
  });
  ASSERT_TRUE(Call(u"startVPN").resolved);
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);
  EXPECT_EQ(Vellicor::stopRequested.load(), 1);
}

TEST_F(ModuleMethodsTest, StartsAgainOnlyAfterADisconnectedReport) {
  ASSERT_TRUE(Call(u"startVPN").resolved);
  ASSERT_TRUE(Call(u"startVPN").resolved);  // still "Connecting": refused
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);

  Vellicor::ReportStatus(u"Disconnected", u"", u"");
  ASSERT_TRUE(Call(u"startVPN").resolved);
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 2);
}

TEST_F(ModuleMethodsTest, OverlappingStartsRunOneSequence) {
  // Reports go to this test instead of the module, so its status stays "Disconnected" while the
  // first start runs; a second start, made from inside the first one's "Connecting" report, must
  // still be refused.
  std::atomic<bool> asked{false};
  std::optional<reactnative::CallResult> second;
  Vellicor::SetStatusCallback([&](platform::hstring status, platform::hstring, platform::hstring) {
    if (status != u"Connecting" || asked.exchange(true)) return;
    second = host_->CallMethod(Vellicor::kModuleName, u"startVPN").WaitForSettled(kHangGuard);
  });

  ASSERT_TRUE(Call(u"startVPN").resolved);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->resolved);
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);
}

TEST_F(ModuleMethodsTest, AReportAfterTheModuleIsGoneReachesNothing) {
  std::weak_ptr<Vellicor::HVVPNInterface> module = Module();
  host_->UnloadInstance();
  ASSERT_TRUE(module.expired());
  debug_.clear();

  Vellicor::ReportStatus(u"Connected", u"aa:bb", u"Direct");
  EXPECT_EQ(debug_.text(), "");
  EXPECT_TRUE(Events().empty());
}

TEST_F(ModuleMethodsTest, AFreshInstanceTakesOverTheReports) {
  auto second = MakeHost();
  std::vector<JSValue> secondEvents;
  std::mutex secondMutex;
  second->AddEventListener(Vellicor::kEventEmitterName, Vellicor::kStatusEventName, [&](const JSValue& arg) {
    std::lock_guard lock(secondMutex);
    secondEvents.push_back(arg);
  });
  second->LoadInstance();

  Vellicor::ReportStatus(u"Connected", u"aa:bb", u"Direct");
  ASSERT_TRUE(second->WaitForEventsDelivered(kHangGuard));
  EXPECT_TRUE(Events().empty());
  std::lock_guard lock(secondMutex);
  EXPECT_EQ(secondEvents, std::vector<JSValue>{StatusEvent("Connected", "aa:bb")});
}

TEST_F(ModuleMethodsTest, ReportsAndQueriesMayOverlap) {
  std::thread reporter([] {
    for (int i = 0; i < 200; ++i) {
      Vellicor::ReportStatus(i % 2 ? u"Connected" : u"Disconnected", u"aa:bb", i % 2 ? u"Direct" : u"");
    }
  });
  for (int i = 0; i < 50; ++i) {
    const auto status = Call(u"getVPNStatus").value.at("status").get<std::string>();
    EXPECT_TRUE(status == "Connected" || status == "Disconnected") << status;
    const auto type = Call(u"getVPNConnectionType").value.get<std::string>();
    EXPECT_TRUE(type.empty() || type == "Direct") << type;
  }
  reporter.join();
  EXPECT_EQ(Call(u"getVPNStatus").value.at("status"), JSValue("Connected"));
}

}  // namespace
}  // namespace module_test
