// The profile store and the management agent, with a fake background task registered under the
// plug-in's class name and the scriptable fake plug-in behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/app/BackgroundTask.h"
#include "platform/app/Package.h"
#include "platform/foundation/Activation.h"
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "platform/vpn/VpnConnectionHistory.h"
#include "platform/vpn/VpnManagementAgent.h"
#include "platform/vpn/VpnManagementTesting.h"
#include "platform/vpn/VpnPlugInProfile.h"
#include "tests/platform_vpn/ChannelTestSupport.h"

namespace {

using platform::PlatformError;
using platform::vpn::ChannelOfProfile;
using platform::vpn::ConnectionHistoryOf;
using platform::vpn::IVpnProfile;
using platform::vpn::ProfileOperation;
using platform::vpn::VpnChannel;
using platform::vpn::VpnManagementAgent;
using platform::vpn::VpnPlugInProfile;
using Status = platform::vpn::VpnManagementErrorStatus;

// The literal lies above 0x7FFFFFFF, so it needs the explicit cast to fit a signed 32-bit type. No
// code here returns it by itself: a test injects it and expects the same value back.
constexpr platform::HRESULT kAccessDenied = static_cast<platform::HRESULT>(0x80070005u);

// Stands in for the background task that the platform activates by class name. It does no work of
// its own: it passes the trigger details and the shared fake plug-in to the channel code, which
// then reaches the plug-in's callbacks. A new task is made per activation, but the plug-in is
// shared, so its callbacks and call counts carry over from a connect to the following disconnect.
class FakeBackgroundTask : public platform::app::IBackgroundTask {
 public:
  explicit FakeBackgroundTask(std::shared_ptr<vpntest::FakePlugIn> plugIn) : plugIn_(std::move(plugIn)) {}
  void Run(const std::shared_ptr<platform::app::IBackgroundTaskInstance>& instance) override {
    // The deferral is taken before the event is handed on and completed after that call returns,
    // so it spans the whole hand-over.
    auto deferral = instance->GetDeferral();
    VpnChannel::ProcessEventAsync(plugIn_, instance->TriggerDetails());
    deferral->Complete();
  }

 private:
  std::shared_ptr<vpntest::FakePlugIn> plugIn_;
};

// Makes one task per activation and counts them. The counter is held by reference, so the object
// that owns it must outlive the factory.
class FakeTaskFactory : public platform::IActivationFactory {
 public:
  FakeTaskFactory(std::shared_ptr<vpntest::FakePlugIn> plugIn, std::atomic<int>& activations)
      : plugIn_(std::move(plugIn)), activations_(activations) {}
  std::shared_ptr<platform::IInspectable> ActivateInstance() override {
    // Counted before the task exists, so a count of 0 proves that an operation was answered
    // without starting a background task at all. The atomic lets the activation happen on a thread
    // other than the test's.
    ++activations_;
    return std::make_shared<FakeBackgroundTask>(plugIn_);
  }

 private:
  std::shared_ptr<vpntest::FakePlugIn> plugIn_;
  std::atomic<int>& activations_;
};

// Builds a new profile object on each call. Tests pass a second object with the same name to
// connect, disconnect or delete, which works because the agent finds the stored profile by name
// and not by object identity.
std::shared_ptr<VpnPlugInProfile> Profile(std::u16string name, std::u16string customConfiguration = u"<HVVPN-config/>") {
  auto profile = std::make_shared<VpnPlugInProfile>();
  profile->ProfileName(name);
  profile->CustomConfiguration(customConfiguration);
  profile->RequireVpnClientAppUI(true);
  profile->ServerUris().emplace_back(u"https://vpn.example.com/");
  return profile;
}

// Keeps the order of the list, so comparing the result checks the order of the profiles as well as
// their names.
std::vector<std::u16string> Names(const std::vector<std::shared_ptr<IVpnProfile>>& profiles) {
  std::vector<std::u16string> names;
  for (const auto& profile : profiles) names.push_back(profile->ProfileName());
  return names;
}

// Gives each test an empty platform, a registered task class and a plug-in whose callbacks
// succeed. A test changes the outcome by replacing onConnect or onDisconnect before it calls the
// agent. The channel that each default callback receives is kept here, so it can still be
// inspected after the platform has let go of it.
class ManagementAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile store, channels and recorded operations belong to the platform and not to the
    // agent, so a new fixture alone would not clear what an earlier test left behind.
    platform::vpn::ResetVpnPlatform();
    // The lambda captures the fixture and reads its members when a factory is requested. The
    // registration must therefore end before the fixture does, which TearDown takes care of.
    platform::RegisterActivatableClass(std::u16string(platform::vpn::kVpnBackgroundTaskClass), [this] {
      return std::make_shared<FakeTaskFactory>(plugIn, activations);
    });
    // By default the plug-in connects as the real one does: associate a socket, start the channel.
    plugIn->onConnect = [this](const std::shared_ptr<VpnChannel>& channel) {
      connectedChannel = channel;
      channel->AssociateTransport(platform::net::DatagramSocket::Create(), nullptr);
      vpntest::StartLikeThePlugIn(*channel);
      return platform::S_OK;
    };
    plugIn->onDisconnect = [this](const std::shared_ptr<VpnChannel>& channel) {
      disconnectedChannel = channel;
      channel->Stop();
      return platform::S_OK;
    };
  }
  void TearDown() override {
    // The callbacks go first because they capture the fixture, and some tests install ones that
    // capture their own locals, which are already gone here. Whatever the reset then does to a
    // channel that is still running cannot call into them.
    plugIn->onConnect = nullptr;
    plugIn->onDisconnect = nullptr;
    platform::vpn::ResetVpnPlatform();
    platform::UnregisterActivatableClass(platform::vpn::kVpnBackgroundTaskClass);
  }

  // Waits for the operation to finish, so the profile is stored when this returns. An error raised
  // by the platform comes out as an exception and not as a status.
  Status Update(const std::shared_ptr<IVpnProfile>& profile) { return agent.UpdateProfileFromObjectAsync(profile).get(); }

  VpnManagementAgent agent;
  std::shared_ptr<vpntest::FakePlugIn> plugIn = std::make_shared<vpntest::FakePlugIn>();
  std::atomic<int> activations{0};
  // Null until the plug-in's connect callback has run, so tests that did not already assert a
  // successful connect check it before they dereference it.
  std::shared_ptr<VpnChannel> connectedChannel;
  std::shared_ptr<VpnChannel> disconnectedChannel;
};

TEST_F(ManagementAgentTest, ProfilesAreListedInSubmissionOrderAndReplacedByName) {
  EXPECT_TRUE(agent.GetProfilesAsync().get().empty());
  EXPECT_EQ(Update(Profile(u"HVVPN", u"first")), Status::Ok);
  EXPECT_EQ(Update(Profile(u"Other")), Status::Ok);
  EXPECT_EQ(Update(Profile(u"HVVPN", u"second")), Status::Ok);

  auto profiles = agent.GetProfilesAsync().get();
  // The third update replaced the first entry where it stood. Had it removed the old profile and
  // appended the new one, the order would be Other, HVVPN.
  EXPECT_EQ(Names(profiles), (std::vector<std::u16string>{u"HVVPN", u"Other"}));
  auto stored = std::dynamic_pointer_cast<VpnPlugInProfile>(profiles[0]);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->CustomConfiguration(), u"second");
  EXPECT_TRUE(stored->RequireVpnClientAppUI());
  ASSERT_EQ(stored->ServerUris().size(), 1u);
  EXPECT_EQ(stored->ServerUris()[0].AbsoluteUri(), u"https://vpn.example.com/");
}

// Checks both directions: a change to the submitted object after the update, and a change to an
// object returned by the list, must leave the stored profile as it was.
TEST_F(ManagementAgentTest, TheStoreKeepsItsOwnCopy) {
  auto submitted = Profile(u"HVVPN", u"stored");
  Update(submitted);
  submitted->CustomConfiguration(u"changed after submission");
  auto listed = std::dynamic_pointer_cast<VpnPlugInProfile>(agent.GetProfilesAsync().get().at(0));
  listed->CustomConfiguration(u"changed in a listed copy");
  auto again = std::dynamic_pointer_cast<VpnPlugInProfile>(agent.GetProfilesAsync().get().at(0));
  EXPECT_EQ(again->CustomConfiguration(), u"stored");
}

TEST_F(ManagementAgentTest, OperationsOnAMissingProfileCannotFindIt) {
  Update(Profile(u"Present"));
  auto missing = Profile(u"Missing");
  EXPECT_EQ(agent.DeleteProfileAsync(missing).get(), Status::CannotFindProfile);
  EXPECT_EQ(agent.DisconnectProfileAsync(missing).get(), Status::CannotFindProfile);
  // Even a connect is answered from the store alone: the name is looked up before a task is
  // activated, so the count below stays 0.
  EXPECT_EQ(agent.ConnectProfileAsync(missing).get(), Status::CannotFindProfile);
  EXPECT_EQ(activations, 0);
  EXPECT_EQ(Names(agent.GetProfilesAsync().get()), std::vector<std::u16string>{u"Present"});
}

TEST_F(ManagementAgentTest, ANullProfileFailsEveryOperationWithInvalidArgument) {
  // Each lambda both starts the operation and waits for it, so the check holds whether the error
  // is thrown by the call itself or by get().
  std::vector<std::function<Status()>> operations = {
      [&] { return agent.UpdateProfileFromObjectAsync(nullptr).get(); },
      [&] { return agent.DeleteProfileAsync(nullptr).get(); },
      [&] { return agent.ConnectProfileAsync(nullptr).get(); },
      [&] { return agent.DisconnectProfileAsync(nullptr).get(); }};
  for (auto& operation : operations) {
    try {
      operation();
      // A non-fatal failure, so the remaining operations are still tried after one of them wrongly
      // accepts null.
      ADD_FAILURE() << "a null profile was accepted";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), platform::E_INVALIDARG);
    }
  }
}

TEST_F(ManagementAgentTest, ConnectRunsThePlugInOnANewChannelWithTheProfilesConfiguration) {
  Update(Profile(u"HVVPN", u"<HVVPN-config><port>5000</port></HVVPN-config>"));
  // The profile passed in carries a different configuration on purpose. Only its name counts: the
  // channel must receive the configuration stored by the update above.
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN", u"not this one")).get(), Status::Ok);

  EXPECT_EQ(activations, 1);
  ASSERT_NE(connectedChannel, nullptr);
  EXPECT_EQ(connectedChannel->Configuration().CustomField(), u"<HVVPN-config><port>5000</port></HVVPN-config>");
  EXPECT_TRUE(connectedChannel->IsRunning());
  EXPECT_EQ(ChannelOfProfile(u"HVVPN"), connectedChannel);
}

TEST_F(ManagementAgentTest, ChannelsGetTheirBackendFromTheFactory) {
  auto backend = std::make_shared<platform::vpn::MemoryChannelBackend>();
  // The factory returns the same backend on each call, so the test can compare it by identity with
  // the channel's and then read what the channel started it with.
  platform::vpn::SetChannelBackendFactory([backend] { return backend; });
  Update(Profile(u"HVVPN"));
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(connectedChannel->Backend(), backend);
  ASSERT_TRUE(backend->StartParameters().has_value());
  EXPECT_EQ(backend->StartParameters()->clientIpv4Addresses, std::vector<platform::hstring>{u"172.26.24.1"});
}

// One way for a connect to fail. The name becomes part of the test's name, so it must be unique in
// the list and hold only characters that GoogleTest allows there.
struct FailedConnect {
  const char* name;
  std::function<platform::HRESULT(const std::shared_ptr<VpnChannel>&)> connect;
  // GoogleTest finds this by argument-dependent lookup and prints the name; without it the
  // parameter would appear as raw bytes in the output.
  friend void PrintTo(const FailedConnect& failed, std::ostream* out) { *out << failed.name; }
};

class FailedConnectTest : public ManagementAgentTest, public ::testing::WithParamInterface<FailedConnect> {};

TEST_P(FailedConnectTest, CompletesWithOtherAndTearsTheChannelDown) {
  // Wraps the parameter's behaviour so that the channel is still recorded: the callback installed
  // by SetUp, which would have done so, is replaced here.
  plugIn->onConnect = [this](const std::shared_ptr<VpnChannel>& channel) {
    connectedChannel = channel;
    return GetParam().connect(channel);
  };
  Update(Profile(u"HVVPN"));
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Other);
  ASSERT_NE(connectedChannel, nullptr);
  // Holds for all the cases, including those where the plug-in reported success and never stopped
  // the channel itself.
  EXPECT_TRUE(connectedChannel->Record().stopped);
  EXPECT_EQ(ChannelOfProfile(u"HVVPN"), nullptr);
  // Nothing is running, so a disconnect has nothing to do, and a new connect may follow.
  EXPECT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(plugIn->disconnectCalls, 0);
  // Without a callback the fake still counts the call but starts nothing, so this connect fails as
  // well. The count below is 2: the parameter's connect and this one.
  plugIn->onConnect = nullptr;
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Other) << "connected without starting";
  EXPECT_EQ(plugIn->connectCalls, 2);
}

// The cases separate the conditions for success. A failure code is enough to fail, but S_OK is not
// enough to succeed: the channel must also have been started and must not have been terminated,
// even when the termination comes after a successful start.
INSTANTIATE_TEST_SUITE_P(
    PlugInOutcomes, FailedConnectTest,
    ::testing::Values(
        FailedConnect{"ConnectReturnsFailure", [](const std::shared_ptr<VpnChannel>&) { return platform::E_INVALIDARG; }},
        FailedConnect{"ChannelTerminated",
                      [](const std::shared_ptr<VpnChannel>& channel) {
                        channel->TerminateConnection(u"Operation timed out");
                        return platform::S_OK;
                      }},
        FailedConnect{"StartedThenTerminated",
                      [](const std::shared_ptr<VpnChannel>& channel) {
                        channel->AssociateTransport(platform::net::DatagramSocket::Create(), nullptr);
                        vpntest::StartLikeThePlugIn(*channel);
                        channel->TerminateConnection(u"late failure");
                        return platform::S_OK;
                      }},
        FailedConnect{"NeverStarted", [](const std::shared_ptr<VpnChannel>&) { return platform::S_OK; }}),
    [](const ::testing::TestParamInfo<FailedConnect>& info) { return std::string(info.param.name); });

TEST_F(ManagementAgentTest, ConnectWithoutTheBackgroundTaskClassCompletesWithOther) {
  // Removes what SetUp registered, so activation by class name has to look elsewhere. The empty
  // folder set next makes sure it finds nothing there either.
  platform::UnregisterActivatableClass(platform::vpn::kVpnBackgroundTaskClass);
  platform::app::SetPackageFolder(::testing::TempDir());  // no component libraries there
  Update(Profile(u"HVVPN"));
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Other);
  EXPECT_EQ(ChannelOfProfile(u"HVVPN"), nullptr);
  // The folder is a setting outside the fixture, so it would otherwise carry over into later
  // tests. The checks above are EXPECTs and not ASSERTs, so a failed one still reaches this line.
  platform::app::SetPackageFolder({});
}

TEST_F(ManagementAgentTest, ASecondConnectWhileRunningIsAlreadyConnected) {
  Update(Profile(u"HVVPN"));
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::AlreadyConnected);
  // The second connect is refused before the plug-in hears of it, so the running channel is not
  // disturbed.
  EXPECT_EQ(plugIn->connectCalls, 1);
}

TEST_F(ManagementAgentTest, DisconnectRunsThePlugInsDisconnectOnTheRunningChannelOnce) {
  Update(Profile(u"HVVPN"));
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);

  EXPECT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(disconnectedChannel, connectedChannel);
  EXPECT_TRUE(connectedChannel->Record().stopped);
  EXPECT_EQ(ChannelOfProfile(u"HVVPN"), nullptr);

  // Disconnecting a stored profile that is no longer connected is a success and not an error.
  // CannotFindProfile is kept for names missing from the store.
  EXPECT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(plugIn->disconnectCalls, 1) << "a stopped channel is not disconnected again";
}

TEST_F(ManagementAgentTest, DisconnectStopsTheChannelEvenWhenThePlugInDoesNot) {
  // Replaces the default callback, which would call Stop, with one that fails and leaves the
  // channel running. The platform must then stop the channel itself; the plug-in's failure appears
  // in the channel's record and not in the status that the caller gets.
  plugIn->onDisconnect = [](const std::shared_ptr<VpnChannel>&) { return platform::E_FAIL; };
  Update(Profile(u"HVVPN"));
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(connectedChannel->Record().disconnectResult, platform::E_FAIL);
  EXPECT_TRUE(connectedChannel->Record().stopped);
}

TEST_F(ManagementAgentTest, DisconnectWithoutARunningChannelCallsNothing) {
  Update(Profile(u"HVVPN"));
  EXPECT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(activations, 0);
  EXPECT_EQ(plugIn->disconnectCalls, 0);
}

TEST_F(ManagementAgentTest, DeleteDisconnectsARunningChannelFirst) {
  Update(Profile(u"HVVPN"));
  Update(Profile(u"Kept"));
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(agent.DeleteProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  // The delete reached the plug-in's disconnect with the same channel that the connect had
  // started; it did not just drop the profile from the store.
  EXPECT_EQ(disconnectedChannel, connectedChannel);
  EXPECT_TRUE(connectedChannel->Record().stopped);
  EXPECT_EQ(Names(agent.GetProfilesAsync().get()), std::vector<std::u16string>{u"Kept"});
  EXPECT_EQ(agent.DeleteProfileAsync(Profile(u"HVVPN")).get(), Status::CannotFindProfile);
}

// What a host reads after a connect: why it failed (kept after the platform stopped the channel),
// and the disconnects that completed since, which belong to that connect only.
TEST_F(ManagementAgentTest, HistoryKeepsWhyTheLatestConnectFailedAndCountsTheDisconnectsSince) {
  // Saves the fixture's working callback, which is put back for the second connect further down.
  const auto succeed = plugIn->onConnect;
  Update(Profile(u"HVVPN"));
  EXPECT_FALSE(ConnectionHistoryOf(u"HVVPN").connectBegun);
  // Succeeds but must leave no trace in the count: after the failed connect below,
  // disconnectsCompleted is still 0.
  ASSERT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);  // before any connect

  plugIn->onConnect = [](const std::shared_ptr<VpnChannel>& channel) {
    channel->TerminateConnection(u"No such host is known. (nowhere)");
    // InvokeForResult turns the exception into a result code. Together with the termination above,
    // this connect leaves two separate reasons, and the history must keep both: the termination
    // text, and the E_INVALIDARG with the exception's message.
    return platform::InvokeForResult([] { throw std::invalid_argument("invalid stoi argument"); });
  };
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Other);
  auto failed = ConnectionHistoryOf(u"HVVPN");
  EXPECT_TRUE(failed.connectBegun);
  EXPECT_EQ(failed.connectResult, Status::Other);
  ASSERT_TRUE(failed.channel);
  EXPECT_TRUE(failed.channel->stopped);
  EXPECT_EQ(failed.channel->terminations, std::vector<std::u16string>{u"No such host is known. (nowhere)"});
  EXPECT_EQ(failed.channel->connectResult, platform::E_INVALIDARG);
  EXPECT_EQ(failed.channel->connectFailure, u"invalid stoi argument");
  EXPECT_EQ(failed.disconnectsCompleted, 0u);

  plugIn->onConnect = succeed;
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  // The new connect replaced the whole entry: the termination text and the failure message of the
  // first attempt are gone.
  auto running = ConnectionHistoryOf(u"HVVPN");
  EXPECT_EQ(running.connectResult, Status::Ok);
  ASSERT_TRUE(running.channel);
  EXPECT_TRUE(running.channel->started);
  EXPECT_TRUE(running.channel->terminations.empty());
  EXPECT_EQ(running.channel->connectFailure, u"");

  // A disconnect that finds no profile is not counted for another one, so the count read below is
  // 1 and not 2.
  ASSERT_EQ(agent.DisconnectProfileAsync(Profile(u"Other")).get(), Status::CannotFindProfile);
  ASSERT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  auto stopped = ConnectionHistoryOf(u"HVVPN");
  EXPECT_EQ(stopped.disconnectsCompleted, 1u);
  EXPECT_TRUE(stopped.channel->stopped);

  // A connect the platform refuses made no channel: nothing of the earlier one is shown as its own.
  platform::vpn::InjectNextProfileResult(ProfileOperation::ConnectProfile, Status::Other);
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Other);
  auto refused = ConnectionHistoryOf(u"HVVPN");
  EXPECT_FALSE(refused.channel);
  // Back from 1 to 0: even a refused connect begins a new entry, and the earlier disconnect does
  // not count towards it.
  EXPECT_EQ(refused.disconnectsCompleted, 0u);
}

// The plug-in's full stop: from inside its Disconnect it lists the profiles and disconnects each
// one again, which reaches the profile whose disconnect is under way.
TEST_F(ManagementAgentTest, APlugInMayDisconnectProfilesFromInsideItsDisconnect) {
  std::vector<Status> nested;
  // Captures a local of this test by reference, which is valid only while the test body runs;
  // TearDown clears the callback before it resets the platform.
  plugIn->onDisconnect = [&](const std::shared_ptr<VpnChannel>& channel) {
    channel->Stop();
    // A second agent sees the same profiles as the fixture's, because the store is shared by all
    // agents.
    VpnManagementAgent inner;
    // Each get() waits inside the callback while the outer disconnect has not finished yet. If the
    // platform held a lock across the callback, or made the nested call wait for the outer one,
    // this would hang.
    for (const auto& profile : inner.GetProfilesAsync().get()) nested.push_back(inner.DisconnectProfileAsync(profile).get());
    return platform::S_OK;
  };
  Update(Profile(u"HVVPN"));
  Update(Profile(u"Second"));
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  EXPECT_EQ(agent.DisconnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  // One result for HVVPN, whose channel has just been stopped, and one for Second, which was never
  // connected. Neither calls the plug-in again, so the count stays at 1.
  EXPECT_EQ(nested, (std::vector<Status>{Status::Ok, Status::Ok}));
  EXPECT_EQ(plugIn->disconnectCalls, 1);
}

TEST_F(ManagementAgentTest, InjectedOutcomesReplaceTheNextCallsInOrder) {
  Update(Profile(u"HVVPN"));
  // Injected outcomes queue up per operation and each is used once, first in, first out: the first
  // connect gets this one, the second the next, and the third runs for real.
  platform::vpn::InjectNextProfileResult(ProfileOperation::ConnectProfile, Status::UserNamePassword);
  platform::vpn::InjectNextProfileResult(ProfileOperation::ConnectProfile, Status::ServerConnection);
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::UserNamePassword);
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::ServerConnection);
  EXPECT_EQ(activations, 0) << "an injected outcome does not run the operation";
  EXPECT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);

  platform::vpn::InjectNextProfileError(ProfileOperation::UpdateProfile, kAccessDenied, u"denied");
  try {
    agent.UpdateProfileFromObjectAsync(Profile(u"New")).get();
    FAIL() << "the injected error was not raised";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), kAccessDenied);
    EXPECT_EQ(error.message(), u"denied");
  }
  // The injected error took the place of the update, so the profile New was never stored.
  EXPECT_EQ(Names(agent.GetProfilesAsync().get()), std::vector<std::u16string>{u"HVVPN"});

  platform::vpn::InjectNextProfileError(ProfileOperation::GetProfiles, platform::E_FAIL, u"list failed");
  EXPECT_THROW(agent.GetProfilesAsync().get(), PlatformError);
  // The injected error was used up by the previous call, so the list works again.
  EXPECT_EQ(agent.GetProfilesAsync().get().size(), 1u);
  // GetProfiles yields a list and has no status to replace, so injecting one is rejected at once.
  // Only an error can be injected for it.
  EXPECT_THROW(platform::vpn::InjectNextProfileResult(ProfileOperation::GetProfiles, Status::Ok), PlatformError);
}

TEST_F(ManagementAgentTest, OperationsAreRecordedInCallOrderWithTheirOutcomes) {
  Update(Profile(u"A"));
  Update(Profile(u"B"));
  // The loop deletes from the store while it walks the list. That works because the list holds
  // copies made when it was requested and does not change with the store.
  for (const auto& profile : agent.GetProfilesAsync().get()) {
    agent.DisconnectProfileAsync(profile).get();
    agent.DeleteProfileAsync(profile).get();
  }
  platform::vpn::InjectNextProfileError(ProfileOperation::ConnectProfile, platform::E_FAIL, u"x");
  // A was deleted in the loop, yet the call raises the injected error instead of completing with
  // CannotFindProfile: the injected outcome comes before the lookup.
  EXPECT_THROW(agent.ConnectProfileAsync(Profile(u"A")).get(), PlatformError);

  using Record = platform::vpn::ProfileOperationRecord;
  auto records = platform::vpn::RecordedProfileOperations();
  std::vector<std::pair<ProfileOperation, std::u16string>> calls;
  for (const Record& record : records) calls.emplace_back(record.operation, record.profileName);
  // The list call has an entry too, with an empty name because it concerns no single profile. The
  // failed connect is recorded like the others.
  EXPECT_EQ(calls, (std::vector<std::pair<ProfileOperation, std::u16string>>{
                       {ProfileOperation::UpdateProfile, u"A"},
                       {ProfileOperation::UpdateProfile, u"B"},
                       {ProfileOperation::GetProfiles, u""},
                       {ProfileOperation::DisconnectProfile, u"A"},
                       {ProfileOperation::DeleteProfile, u"A"},
                       {ProfileOperation::DisconnectProfile, u"B"},
                       {ProfileOperation::DeleteProfile, u"B"},
                       {ProfileOperation::ConnectProfile, u"A"}}));
  // Index 4 is the delete of A. A record holds a result only when the operation completed with a
  // status; the last one ended in an error, so its result is empty and its error is set.
  EXPECT_EQ(records[4].result, Status::Ok);
  EXPECT_FALSE(records.back().result.has_value());
  EXPECT_EQ(records.back().error, platform::E_FAIL);
}

TEST_F(ManagementAgentTest, ResetStopsRunningChannelsAndEmptiesTheStore) {
  Update(Profile(u"HVVPN"));
  ASSERT_EQ(agent.ConnectProfileAsync(Profile(u"HVVPN")).get(), Status::Ok);
  platform::vpn::ResetVpnPlatform();
  // The fixture's own reference keeps the channel alive, so its record can be read after the
  // platform has dropped it.
  EXPECT_TRUE(connectedChannel->Record().stopped);
  EXPECT_TRUE(agent.GetProfilesAsync().get().empty());
  EXPECT_EQ(platform::vpn::RecordedProfileOperations().size(), 1u) << "only the list made after the reset";
}

}  // namespace
