/*
 * Calls the module's script methods through a test host and checks what the script, the event
 * listeners and the recorded profile operations see. Status reaches the module through
 * Vellicor::ReportStatus, which the tests use to play the plug-in's side, and a start reports
 * "Connecting" the same way before its profile work. A fake background task runs where the plug-in
 * would, and its hook lets a test look or act while a start is still in progress. A start is
 * accepted from "Disconnected" alone, clears the shared stopRequested flag and is followed by
 * whatever stop comes later, so several tests turn on the order of these steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "ModuleHostFixture.h"
#include "Vellicor/module/HVVPNInterface.h"
#include "Vellicor/plugin/StatusLink.h"

namespace module_test {
namespace {

using platform::vpn::InjectNextProfileError;
using platform::vpn::InjectNextProfileResult;
using platform::vpn::ProfileOperation;
using platform::vpn::VpnManagementErrorStatus;
using reactnative::JSValue;

// The module reads these by position: hostname, port, MAC address, password, route, route subnet,
// direct. Tests that replace one entry by index depend on this order.
JSValue FullParams() { return JSValue::array({"vpn.example.org", "9000", "aa:bb", "pw", "10.0.0.0", "255.0.0.0", true}); }

using ModuleMethodsTest = ModuleHostTest;

TEST_F(ModuleMethodsTest, RegistersTheModuleWithItsEmitter) {
  EXPECT_EQ(host_->ModuleNames(), std::vector<platform::hstring>{u"HVVPNInterface"});
  EXPECT_EQ(host_->ModuleEventEmitterName(Vellicor::kModuleName), u"RCTDeviceEventEmitter");
}

// With no parameters set the MAC is an empty string, and the missing connection type resolves as
// "" rather than as null or a rejection.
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

// The settings document (XML 1.0) cannot carry U+0000: a text holding it is refused, not cut.
TEST_F(ModuleMethodsTest, ATextHoldingUPlus0000IsRefusedAndTheEarlierSettingsStay) {
  ASSERT_TRUE(Call(u"setVPNParams", FullParams()).resolved);
  // The explicit length 7 keeps the text whole; built from the literal alone, the string would end
  // at the U+0000 and hold just "se".
  const std::string withNul("se\0cret", 7);
  const struct {
    int position;
    const char* name;
  } cases[] = {{3, "password"}, {0, "hostname"}, {5, "routeSubnet"}};
  // Each round spoils one position of an otherwise valid list, so the refusal can come from that
  // value alone, and the message must name the matching field: position 5 gives "the routeSubnet
  // holds the character U+0000".
  for (const auto& c : cases) {
    JSValue args = FullParams();
    args[c.position] = withNul;
    const auto refused = Call(u"setVPNParams", args);
    EXPECT_FALSE(refused.resolved) << c.name;
    EXPECT_EQ(refused.value.value("message", std::string()),
              std::string("setVPNParams: the ") + c.name +
                  " holds the character U+0000, which the tunnel settings cannot carry; the settings are unchanged");
    EXPECT_EQ(refused.value.dump().find("se\\u0000cret"), std::string::npos) << "the value is not echoed";
  }
  const Vellicor::TunnelSettings settings = Module()->Settings();
  EXPECT_EQ(settings.password, u"pw");
  EXPECT_EQ(settings.hostname, u"vpn.example.org");
  EXPECT_EQ(settings.routeSubnet, u"255.0.0.0");
}

// The two MAC addresses differ on purpose. The status query answers with "aa:bb" from the
// settings, while the event passes on "ee:ff" from the report, so mixing up the two sources fails
// one of the checks.
TEST_F(ModuleMethodsTest, StatusMacComesFromTheSettingsAndEventsCarryTheReportedIdentifier) {
  ASSERT_TRUE(Call(u"setVPNParams", FullParams()).resolved);
  Vellicor::ReportStatus(u"Connected", u"ee:ff", u"Direct");

  EXPECT_EQ(Call(u"getVPNStatus").value, StatusEvent("Connected", "aa:bb"));
  EXPECT_EQ(Events(), std::vector<JSValue>{StatusEvent("Connected", "ee:ff")});
}

// An empty type in a report leaves the stored one as it was, so "Relay" can still be queried after
// the disconnect, while the status itself moves on.
TEST_F(ModuleMethodsTest, ConnectionTypeSurvivesADisconnectedReportWithoutType) {
  Vellicor::ReportStatus(u"Connected", u"aa:bb", u"Relay");
  Vellicor::ReportStatus(u"Disconnected", u"aa:bb", u"");

  EXPECT_EQ(Call(u"getVPNConnectionType").value, JSValue("Relay"));
  EXPECT_EQ(Call(u"getVPNStatus").value.at("status"), JSValue("Disconnected"));
  EXPECT_EQ(Events(), (std::vector<JSValue>{StatusEvent("Connected", "aa:bb"), StatusEvent("Disconnected", "aa:bb")}));
}

// Stopping is a request: the method sets stopRequested to 1 and resolves, and carrying it out is
// left to the tunnel's side. With no tunnel up, nobody takes the request, so the flag is still 1
// afterwards.
TEST_F(ModuleMethodsTest, StopWithoutTunnelResolvesAndLeavesTheRequestRaised) {
  const auto stop = Call(u"stopVPN");
  EXPECT_TRUE(stop.resolved);
  EXPECT_EQ(stop.value, JSValue(true));
  EXPECT_EQ(Vellicor::stopRequested.load(), 1);
  EXPECT_TRUE(platform::vpn::RecordedProfileOperations().empty()) << "stopVPN must not disconnect anything itself";
}

class StartRefusedTest : public ModuleHostTest, public ::testing::WithParamInterface<const char16_t*> {};

// A refused start looks like a successful one to the script, since it resolves with true. The
// refusal shows only in what stays the same: no new event, no profile operation and no run of the
// task. The events are counted after the preparing report because that report can send one itself.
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
  // Starts as true so that a hook that did not run fails the check below instead of passing
  // unnoticed.
  std::atomic<bool> returnedWhileTaskRan{true};
  std::string statusWhileTaskRan;
  // The hook can run before CallMethod has handed its PendingCall back to the test. Taking the
  // handle from the shared future makes the hook wait until there is one, and only then ask
  // whether startVPN has returned. A shared future is needed because the test reads the same
  // handle again below.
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
  // The fake task starts no tunnel and reports nothing, so the module ends the start itself.
  EXPECT_EQ(Events(), (std::vector<JSValue>{StatusEvent("Connecting", "aa:bb"), StatusEvent("Disconnected", "aa:bb")}));

  const std::string debug = debug_.text();
  const auto startLine = debug.find("ZNK Start VPN Call (MODULE!!!) ZNK Start Async ");
  // This check must come first in meaning: find gives npos, the largest value, for a missing text,
  // so without it the comparison below would hold even if the start line were absent. A missing
  // callback line, in turn, makes that comparison fail.
  EXPECT_NE(startLine, std::string::npos) << debug;
  EXPECT_LT(debug.find("ZNK VPN State Change Callback\n"), startLine);
}

// The stop raises the flag to 1 and the start lowers it before its task runs, so the task sees 0.
// Without that reset an old stop would end the new tunnel at once.
TEST_F(ModuleMethodsTest, AStopRequestedBeforeTheStartDoesNotCancelIt) {
  ASSERT_TRUE(Call(u"stopVPN").resolved);
  ASSERT_TRUE(Call(u"startVPN").resolved);
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);
  EXPECT_EQ(FakeBackgroundTask::State().stopRequestedAtLastRun.load(), 0);
}

TEST_F(ModuleMethodsTest, AStopRequestedDuringTheStartStaysForThePlugIn) {
  // Waiting for the stop inside the hook places it surely within the running start. The flag must
  // still be 1 when the start ends, which rules out a start that clears it after its sequence as
  // well as before.
  FakeBackgroundTask::SetHook([this] {
    auto stop = host_->CallMethod(Vellicor::kModuleName, u"stopVPN").WaitForSettled(kHangGuard);
    ASSERT_TRUE(stop.has_value() && stop->resolved);
  });
  ASSERT_TRUE(Call(u"startVPN").resolved);
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);
  EXPECT_EQ(Vellicor::stopRequested.load(), 1);
}

// The report from the hook tells the module that the plug-in has taken over, so the module does
// not add its own "Disconnected" when the sequence ends. The run counter goes 1, 1, 2: the refused
// start in the middle resolves but does not count.
TEST_F(ModuleMethodsTest, StartsAgainOnlyAfterADisconnectedReport) {
  // The plug-in's connect reports "Connecting" (and then leaves the tunnel to the platform).
  FakeBackgroundTask::SetHook([] { Vellicor::ReportStatus(u"Connecting", u"", u""); });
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
  // The second start enters once the first has let later calls begin, while its sequence runs.
  std::atomic<bool> asked{false};
  // Filled in by the status callback and read by the task hook. That is in order because
  // "Connecting" is reported before the sequence reaches the task.
  std::optional<reactnative::PendingCall> second;
  Vellicor::SetStatusCallback([&](platform::hstring status, platform::hstring, platform::hstring) {
    // Lets one report through: exchange returns the old value, so a further "Connecting" finds
    // true and makes no third call.
    if (status != u"Connecting" || asked.exchange(true)) return;
    second = host_->CallMethod(Vellicor::kModuleName, u"startVPN");
  });
  std::optional<reactnative::CallResult> secondResult;
  // Holding the first start's task here until the second call has settled guarantees that the two
  // overlap. If the second start waited for the first instead of being refused, this wait would
  // run out and leave no settled result.
  FakeBackgroundTask::SetHook([&] { secondResult = second->WaitForSettled(kHangGuard); });

  ASSERT_TRUE(Call(u"startVPN").resolved);
  ASSERT_TRUE(secondResult.has_value());
  EXPECT_TRUE(secondResult->resolved);
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), 1);
}

// The script does not await "setVPNParams" (it has no result) nor "startVPN" before "stopVPN".
// Each call's thread starts at once, so only the call order keeps the start from reading the old
// settings or clearing the stop request that follows it; the rounds give that race many chances.
TEST_F(ModuleMethodsTest, CallsMadeOneAfterAnotherTakeEffectInThatOrder) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const std::string host = "round-" + std::to_string(round) + ".example.org";
    // The pending results are not awaited here, as a script would do it. In round 7 the start must
    // already find "round-7.example.org", which was handed over by the call just before it.
    host_->CallMethod(Vellicor::kModuleName, u"setVPNParams", JSValue::array({host, "9000", "aa:bb", "pw", "", "", false}));
    auto start = host_->CallMethod(Vellicor::kModuleName, u"startVPN");
    auto stop = host_->CallMethod(Vellicor::kModuleName, u"stopVPN");
    // Both calls must have settled before the flag and the profile are read; until then either
    // could still change.
    ASSERT_TRUE(start.WaitForSettled(kHangGuard).has_value());
    ASSERT_TRUE(stop.WaitForSettled(kHangGuard).has_value());

    // The start clears the flag and the stop raises it, so the final value tells their order: 1
    // means that the stop took effect last.
    EXPECT_EQ(Vellicor::stopRequested.load(), 1) << "round " << round << ": the stop after the start was lost";
    const auto profiles = platform::vpn::VpnManagementAgent().GetProfilesAsync().get();
    // Earlier rounds leave no profile behind, because a start removes the old ones before it
    // submits its own. The single entry is therefore this round's.
    ASSERT_EQ(profiles.size(), 1u);
    const auto profile = std::dynamic_pointer_cast<platform::vpn::VpnPlugInProfile>(profiles[0]);
    ASSERT_TRUE(profile);
    EXPECT_NE(platform::ToUtf8(profile->CustomConfiguration()).find("<hostname>" + host + "</hostname>"), std::string::npos)
        << "round " << round << ": the start used earlier settings";
    ASSERT_EQ(Module()->Status(), u"Disconnected");  // the fake task brings no tunnel up
    // Puts the flag back so that the 1 expected in the next round has to come from that round's
    // own stop.
    Vellicor::stopRequested.store(0);
  }
  // A refused start also settles with true, so the loop alone would not notice one; the total
  // shows that all 100 ran.
  EXPECT_EQ(FakeBackgroundTask::State().runs.load(), kRounds);
}

// One way for a start to end. The case describes what the script receives, whether the module
// itself has to report the end, and which status remains.
struct FailedStartCase {
  const char* name;
  // Run inside the test rather than while the table is built, because the injected outcomes and
  // hooks belong to the state of the running test.
  std::function<void()> arrange;
  bool resolves;
  std::string message;      // rejected: the message the script gets
  bool reportsDisconnected;  // the module ends the start with "Disconnected" itself
  const char* statusAfter;
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStartTest : public ModuleHostTest, public ::testing::WithParamInterface<FailedStartCase> {};

// A start that ends without a tunnel while the plug-in said nothing must not leave "Connecting"
// behind (every later start would be refused); one the plug-in has reported on keeps its word.
TEST_P(FailedStartTest, EndsInAStateFromWhichTheNextStartWorks) {
  const FailedStartCase& c = GetParam();
  c.arrange();
  const auto start = Call(u"startVPN");
  EXPECT_EQ(start.resolved, c.resolves);
  if (c.resolves) {
    EXPECT_EQ(start.value, JSValue(true));
  } else {
    EXPECT_EQ(start.value, (JSValue{{"code", "EUNSPECIFIED"}, {"message", c.message}, {"userInfo", nullptr}}));
  }

  // No parameters are set in these tests, so the events carry an empty MAC.
  std::vector<JSValue> expected{StatusEvent("Connecting", "")};
  if (c.reportsDisconnected) expected.push_back(StatusEvent("Disconnected", ""));
  const auto events = Events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events.front(), expected.front());
  // The whole list is compared only when the module ends the start itself. In the other cases the
  // plug-in's reports may add events, and just the leading "Connecting" is fixed.
  if (c.reportsDisconnected) {
    EXPECT_EQ(events, expected);
  }
  EXPECT_EQ(platform::ToUtf8(Module()->Status()), c.statusAfter);

  if (std::string(c.statusAfter) == "Disconnected") {
    // A start that failed early may not have reached the task, so the next one is measured against
    // the current count instead of a fixed number.
    const int runsBefore = FakeBackgroundTask::State().runs.load();
    // Removes the case's hook, so that the second start runs with a task that reports nothing.
    FakeBackgroundTask::SetHook({});
    ASSERT_TRUE(Call(u"startVPN").resolved);
    EXPECT_EQ(FakeBackgroundTask::State().runs.load(), runsBefore + 1) << "the next start was refused";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailedStartTest,
    ::testing::Values(
        FailedStartCase{"PlatformErrorWhileListing",
                        [] { InjectNextProfileError(ProfileOperation::GetProfiles, platform::E_FAIL, u"profile store offline"); },
                        false, "profile store offline", true, "Disconnected"},
        FailedStartCase{"StandardExceptionWhileSubmitting",
                        [] {
                          // bad_alloc is no platform error: the case shows that a standard
                          // exception also ends in a rejection, with its what() text as the
                          // message.
                          platform::vpn::InjectNextProfileException(ProfileOperation::UpdateProfile,
                                                                    std::make_exception_ptr(std::bad_alloc()));
                        },
                        false, std::bad_alloc().what(), true, "Disconnected"},
        FailedStartCase{"ConnectFailsWithoutAWordFromThePlugIn",
                        [] { InjectNextProfileResult(ProfileOperation::ConnectProfile, VpnManagementErrorStatus::Other); },
                        true, "", true, "Disconnected"},
        // The plug-in took over and reported; its word stands.
        FailedStartCase{"ThePlugInReportedItsOwnFailure",
                        [] {
                          FakeBackgroundTask::SetHook([] {
                            Vellicor::ReportStatus(u"Connecting", u"", u"");
                            Vellicor::ReportStatus(u"Disconnected", u"", u"");
                          });
                        },
                        true, "", false, "Disconnected"},
        FailedStartCase{"ThePlugInIsStillAtWork",
                        [] { FakeBackgroundTask::SetHook([] { Vellicor::ReportStatus(u"Connecting", u"", u""); }); },
                        true, "", false, "Connecting"},
        FailedStartCase{"ATunnelCameUp",
                        [] { InjectNextProfileResult(ProfileOperation::ConnectProfile, VpnManagementErrorStatus::Ok); },
                        true, "", false, "Connecting"}),
    [](const ::testing::TestParamInfo<FailedStartCase>& info) { return std::string(info.param.name); });

TEST_F(ModuleMethodsTest, AReportAfterTheModuleIsGoneReachesNothing) {
  // A weak pointer watches the module without keeping it alive; a shared one held here would make
  // the check for its end fail.
  std::weak_ptr<Vellicor::HVVPNInterface> module = Module();
  host_->UnloadInstance();
  ASSERT_TRUE(module.expired());
  debug_.clear();

  Vellicor::ReportStatus(u"Connected", u"aa:bb", u"Direct");
  EXPECT_EQ(debug_.text(), "");
  EXPECT_TRUE(Events().empty());
}

// Both hosts are alive, yet the report goes to the instance loaded last, and to it alone: loading
// replaces the receiver instead of adding one.
TEST_F(ModuleMethodsTest, AFreshInstanceTakesOverTheReports) {
  auto second = MakeHost();
  std::vector<JSValue> secondEvents;
  std::mutex secondMutex;
  second->AddEventListener(Vellicor::kEventEmitterName, Vellicor::kStatusEventName, [&](const JSValue& arg) {
    // Guards the list because the listener may run on another thread than the test; the test takes
    // the same lock to read it after waiting for delivery.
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

// Queries must see whole values while reports arrive. The type can be "" only until the first
// "Connected" report, since the untyped "Disconnected" ones keep "Direct".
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
  // The last report has i = 199, which is odd, so the status after the join is certain to be
  // "Connected".
  EXPECT_EQ(Call(u"getVPNStatus").value.at("status"), JSValue("Connected"));
}

}  // namespace
}  // namespace module_test
