/*
 * Runs the start sequence directly, without the host, and checks the promise, the debug text and
 * the recorded profile operations. The sequence lists and removes old profiles, builds and submits
 * the new one, lists again and connects to what it finds. A failure given as a status code is
 * written out and the sequence goes on to resolve, while a raised error stops it and rejects the
 * promise. The module supplies the settings, and its password must not appear in the debug text.
 */
#include "Vellicor/module/StartSequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeBackgroundTask.h"
#include "Vellicor/module/HVVPNInterface.h"
#include "Vellicor/module/SettingsDocument.h"
#include "VpnPlatformFixture.h"
#include "platform/app/Package.h"
#include "reactnative/ReactPromise.h"

namespace module_test {
namespace {

using platform::vpn::InjectNextProfileError;
using platform::vpn::InjectNextProfileResult;
using platform::vpn::ProfileOperation;
using platform::vpn::VpnManagementErrorStatus;
using reactnative::JSValue;

// The leading part of kPassword that has no XML special characters. It reads the same escaped or
// not, so a search for it finds the password in either form.
constexpr char kSecret[] = "S3CR3T";
const std::u16string kPassword = u"S3CR3T<&>\"'";

// What the promise received, kept so that "not settled" can be told from a rejection.
struct Settled {
  std::optional<bool> resolved;  // empty: not settled
  JSValue value;
};

// Gives each test a registered fake task and a module that already holds a full set of settings.
class StartSequenceTest : public VpnPlatformTest {
 protected:
  void SetUp() override {
    VpnPlatformTest::SetUp();
    FakeBackgroundTask::Register();
    module_ = std::make_shared<Vellicor::HVVPNInterface>();
    module_->SetVPNParams(JSValue::array({"vpn.example.org", "9000", "aa:bb", platform::ToUtf8(kPassword), "10.0.0.0",
                                          "255.0.0.0", true}));
  }
  void TearDown() override {
    // A case may have set its own server URI, and that setting lies outside the module; clearing
    // it keeps it from reaching the next test.
    Vellicor::SetServerUri({});
    FakeBackgroundTask::Unregister();
    VpnPlatformTest::TearDown();
  }

  // Runs the sequence to its end and returns what the promise got by then. A sequence that settled
  // later, or not at all, would leave resolved empty.
  Settled Run() {
    // Shared by both callbacks, so the result stays valid for as long as the promise holds either
    // of them.
    auto settled = std::make_shared<Settled>();
    reactnative::ReactPromise<bool> promise(
        [settled](const JSValue& value) {
          settled->resolved = true;
          settled->value = value;
        },
        [settled](const JSValue& error) {
          settled->resolved = false;
          settled->value = error;
        });
    Vellicor::RunStartSequence(module_, promise);
    return *settled;
  }

  // The profile part of the debug output, from the masked document to the listing header.
  std::string ProfileLines(const char* updateLine = "ZNK Profile Updated Successfully") const {
    // The pieces are joined without separators because the sequence writes them without line
    // breaks: the text runs on as "ZNK Setup VPNZNK Maybe Start VPNZNK Profile Updated
    // SuccessfullyVPN Profiles: ". The masked document is built from the module's present
    // settings, so those must not change between the run and this call.
    return platform::ToUtf8(Vellicor::MaskedSettingsText(Vellicor::BuildSettingsDocument(module_->Settings()))) +
           "ZNK Setup VPN" + "ZNK Maybe Start VPN" + updateLine + "VPN Profiles: \n";
  }

  // Reduces the records to kind and name, which can be compared as a list; a listing has an empty
  // name.
  static std::vector<std::pair<ProfileOperation, std::u16string>> Operations() {
    std::vector<std::pair<ProfileOperation, std::u16string>> operations;
    for (const auto& record : platform::vpn::RecordedProfileOperations()) {
      operations.emplace_back(record.operation, record.profileName);
    }
    return operations;
  }

  std::shared_ptr<Vellicor::HVVPNInterface> module_;
};

TEST_F(StartSequenceTest, WithoutOldProfilesSubmitsAndConnectsTheProfile) {
  // The expected "ZNK Connect Successfully" rests on this injected result.
  InjectNextProfileResult(ProfileOperation::ConnectProfile, VpnManagementErrorStatus::Ok);

  const Settled settled = Run();
  ASSERT_EQ(settled.resolved, true);
  EXPECT_EQ(settled.value, JSValue(true));
  EXPECT_EQ(debug_.text(), "ZNK Start Async " + ProfileLines() + "HVVPN\nZNK Starting VPN Connect\nZNK Connect Successfully\n");

  // Asks the platform for the profile, so the checks cover what was stored and not merely what was
  // passed in.
  const auto profiles = platform::vpn::VpnManagementAgent().GetProfilesAsync().get();
  ASSERT_EQ(profiles.size(), 1u);
  auto profile = std::dynamic_pointer_cast<platform::vpn::VpnPlugInProfile>(profiles[0]);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->ProfileName(), u"HVVPN");
  EXPECT_FALSE(profile->AlwaysOn());
  EXPECT_FALSE(profile->RememberCredentials());
  EXPECT_TRUE(profile->RequireVpnClientAppUI());
  EXPECT_EQ(profile->VpnPluginPackageFamilyName(), platform::app::PackageFamilyName());
  // The stored configuration holds the real password; masking applies to the debug copy alone, and
  // a masked text here would leave the plug-in without a usable password.
  EXPECT_EQ(profile->CustomConfiguration(), Vellicor::BuildSettingsDocument(module_->Settings()).GetXml());
  ASSERT_EQ(profile->ServerUris().size(), 1u);
  EXPECT_EQ(profile->ServerUris()[0].AbsoluteUri(), Vellicor::kDefaultServerUri);
}

TEST_F(StartSequenceTest, RemovesEveryOldProfileInListOrderBeforeBuildingTheNewOne) {
  InstallProfile(u"old1");
  InstallProfile(u"old2");
  // Installing the old profiles leaves records of its own. Their number is noted here and that
  // many are cut from the front below, so that the comparison starts with the sequence's first
  // operation.
  const auto installs = Operations().size();
  InjectNextProfileResult(ProfileOperation::ConnectProfile, VpnManagementErrorStatus::Ok);
  debug_.clear();

  ASSERT_EQ(Run().resolved, true);

  auto operations = Operations();
  operations.erase(operations.begin(), operations.begin() + static_cast<std::ptrdiff_t>(installs));
  // Each old profile is disconnected and then deleted before the next is touched, and the new one
  // is submitted after the last removal. The second listing supplies the profile to connect.
  const std::vector<std::pair<ProfileOperation, std::u16string>> expected{
      {ProfileOperation::GetProfiles, u""},         {ProfileOperation::DisconnectProfile, u"old1"},
      {ProfileOperation::DeleteProfile, u"old1"},   {ProfileOperation::DisconnectProfile, u"old2"},
      {ProfileOperation::DeleteProfile, u"old2"},   {ProfileOperation::UpdateProfile, u"HVVPN"},
      {ProfileOperation::GetProfiles, u""},         {ProfileOperation::ConnectProfile, u"HVVPN"}};
  EXPECT_EQ(operations, expected);
  EXPECT_EQ(debug_.text(),
            "ZNK Start Async "
            "Disconnecting Profile: old1\nZNK Disconnect Successfully\nZNK Delete Successfully\n"
            "Disconnecting Profile: old2\nZNK Disconnect Successfully\nZNK Delete Successfully\n" +
                ProfileLines() + "HVVPN\nZNK Starting VPN Connect\nZNK Connect Successfully\n");
}

// One outcome of the sequence: how it is arranged, how the promise settles and how the debug text
// ends.
struct StartOutcomeCase {
  const char* name;
  std::function<void()> arrange;
  bool resolves;
  // Resolved: what the debug output ends with. Rejected: what comes right before the error lines.
  std::string debugTail;
  std::string message;  // rejected: the rejection message (empty: whatever the platform said)
  bool submits;         // the profile reached the update operation
};

void PrintTo(const StartOutcomeCase& c, std::ostream* os) { *os << c.name; }

class StartSequenceOutcomeTest : public StartSequenceTest, public ::testing::WithParamInterface<StartOutcomeCase> {};

TEST_P(StartSequenceOutcomeTest, SettlesAsTheOutcomeSaysAndNeverShowsThePassword) {
  const StartOutcomeCase& c = GetParam();
  c.arrange();
  // Clears the text after the arranging, since installing a profile may write to it.
  debug_.clear();

  const Settled settled = Run();
  ASSERT_TRUE(settled.resolved.has_value()) << "the promise was not settled";
  EXPECT_EQ(*settled.resolved, c.resolves);
  // For a rejection the error lines are appended to the case's text. "ListingFails" thus expects
  // the ending "ZNK Start Async ZNK Exception Occured", a line break, "profile store offline" and
  // another line break.
  std::string tail = c.debugTail;
  if (c.resolves) {
    EXPECT_EQ(settled.value, JSValue(true));
  } else {
    ASSERT_TRUE(settled.value.is_object());
    const std::string message = settled.value.value("message", "");
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    // Cases without a fixed message still need some text, because the rejection and the debug
    // lines are both compared with it.
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(settled.value, (JSValue{{"code", "EUNSPECIFIED"}, {"message", message}, {"userInfo", nullptr}}));
    tail += "ZNK Exception Occured\n" + message + "\n";
  }
  const std::string debug = debug_.text();
  // Must stop the test when it fails: with a shorter text the subtraction below would wrap around
  // to a huge position and substr would throw.
  ASSERT_GE(debug.size(), tail.size()) << debug;
  EXPECT_EQ(debug.substr(debug.size() - tail.size()), tail) << debug;
  EXPECT_EQ(debug.find(kSecret), std::string::npos) << debug;

  // An attempt counts even if it failed, as records are made for refused submissions too. The name
  // check leaves out updates that belong to a profile installed by the case.
  bool submitted = false;
  for (const auto& [operation, name] : Operations()) submitted |= operation == ProfileOperation::UpdateProfile && name == u"HVVPN";
  EXPECT_EQ(submitted, c.submits);
}

// The statuses and the errors lead to different ends for the same operation. A connect that
// returns code 16 resolves with true, while a cancelled connect raises an error and rejects. In
// the case with nothing listed, the sequence ends after the listing header, as there is no profile
// to connect.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StartSequenceOutcomeTest,
    ::testing::Values(
        StartOutcomeCase{"ConnectFailsWithCode16",
                    [] { InjectNextProfileResult(ProfileOperation::ConnectProfile, VpnManagementErrorStatus::UserNamePassword); },
                    true, "HVVPN\nZNK Starting VPN Connect\nZNK Connect Failed. Error Code: 16", "", true},
        // The old profile survives its failed deletion; after the failed submission it is still
        // listed and connected.
        StartOutcomeCase{"FailedUpdateStillListsAndConnects",
                    [] {
                      InstallProfile(u"old");
                      // The refused deletion is a status, so the sequence carries on and "old"
                      // stays in the store; with the update refused as well, it is the one profile
                      // the second listing can give.
                      InjectNextProfileResult(ProfileOperation::DeleteProfile, VpnManagementErrorStatus::AccessDenied);
                      InjectNextProfileResult(ProfileOperation::UpdateProfile, VpnManagementErrorStatus::Other);
                      InjectNextProfileResult(ProfileOperation::ConnectProfile, VpnManagementErrorStatus::Ok);
                    },
                    true,
                    "ZNK Setup VPNZNK Maybe Start VPNZNK Profile Update FailedVPN Profiles: \n"
                    "old\nZNK Starting VPN Connect\nZNK Connect Successfully\n",
                    "", true},
        StartOutcomeCase{"FailedUpdateWithNothingListedResolves",
                    [] { InjectNextProfileResult(ProfileOperation::UpdateProfile, VpnManagementErrorStatus::Other); },
                    true, "ZNK Profile Update FailedVPN Profiles: \n", "", true},
        StartOutcomeCase{"ListingFails",
                    [] { InjectNextProfileError(ProfileOperation::GetProfiles, platform::E_FAIL, u"profile store offline"); },
                    false, "ZNK Start Async ", "profile store offline", false},
        StartOutcomeCase{"RemovingAnOldProfileFails",
                    [] {
                      InstallProfile(u"old");
                      // Here the removal raises an error instead of returning a status, so the
                      // sequence ends before a new profile is built.
                      InjectNextProfileError(ProfileOperation::DisconnectProfile, platform::E_FAIL, u"access denied");
                    },
                    false, "ZNK Start Async Disconnecting Profile: old\n", "access denied", false},
        StartOutcomeCase{"ProfileCannotBeBuilt", [] { Vellicor::SetServerUri(u"not an absolute uri"); }, false,
                    "ZNK Setup VPNZNK Maybe Start VPN", "", false},
        StartOutcomeCase{"SubmissionFails",
                    [] { InjectNextProfileError(ProfileOperation::UpdateProfile, platform::E_FAIL, u"update refused"); },
                    false, "ZNK Maybe Start VPN", "update refused", true},
        StartOutcomeCase{"ConnectIsCancelled",
                    [] {
                      // The connect was reached, so the profile has been submitted and its name
                      // written before the error ends the sequence.
                      InjectNextProfileError(ProfileOperation::ConnectProfile, platform::E_CANCELLED,
                                             u"The operation was canceled by the user.");
                    },
                    false, "HVVPN\nZNK Starting VPN Connect\n", "The operation was canceled by the user.", true}),
    [](const ::testing::TestParamInfo<StartOutcomeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace module_test
