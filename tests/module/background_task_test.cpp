/*
 * Checks what constructing and running the background task leaves behind: lines in a log file and
 * in the debug output, and a plug-in in the application's property set. The local folder and the
 * property set are process-wide, so the fixture points the first at a temporary directory and
 * clears the second before and after a test. Run uses whatever is stored under "TestVpnPlugin", so
 * a test picks the receiver of an event by inserting a recording plug-in, a foreign object or
 * nothing at all.
 */
#include "Vellicor/plugin/VpnBackgroundTask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "Vellicor/plugin/HVVPNService.h"
#include "platform/app/LocalFolder.h"
#include "platform/app/PropertySet.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/vpn/IVpnPlugIn.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnTriggerDetails.h"

namespace module_test {
namespace {

namespace fs = std::filesystem;
using platform::app::BackgroundTaskInstance;
using platform::app::CoreApplicationProperties;

// Records the events it is handed.
class RecordingPlugIn final : public platform::vpn::IVpnPlugIn {
 public:
  // Connect and Disconnect are counted because they are the two events the tests trigger; the
  // other handlers just report success.
  platform::HRESULT Connect(const std::shared_ptr<platform::vpn::VpnChannel>&) noexcept override {
    ++connects;
    return platform::S_OK;
  }
  platform::HRESULT Disconnect(const std::shared_ptr<platform::vpn::VpnChannel>&) noexcept override {
    ++disconnects;
    return platform::S_OK;
  }
  platform::HRESULT GetKeepAlivePayload(const std::shared_ptr<platform::vpn::VpnChannel>&,
                                        std::shared_ptr<platform::vpn::VpnPacketBuffer>&) noexcept override {
    return platform::S_OK;
  }
  platform::HRESULT Encapsulate(const std::shared_ptr<platform::vpn::VpnChannel>&, platform::vpn::VpnPacketBufferList&,
                                platform::vpn::VpnPacketBufferList&) noexcept override {
    return platform::S_OK;
  }
  platform::HRESULT Decapsulate(const std::shared_ptr<platform::vpn::VpnChannel>&,
                                const std::shared_ptr<platform::vpn::VpnPacketBuffer>&, platform::vpn::VpnPacketBufferList&,
                                platform::vpn::VpnPacketBufferList&) noexcept override {
    return platform::S_OK;
  }
  int connects = 0;
  int disconnects = 0;
};

// Can be stored in the property set but does not implement IVpnPlugIn, so a cast to the plug-in
// interface gives null.
struct NotAPlugIn final : platform::IInspectable {};

class BackgroundTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and the process id keep tests that run side by side in separate processes out
    // of each other's folders.
    folder_ = fs::temp_directory_path() /
              ("halvoro-module-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    platform::app::SetLocalFolderPath(folder_);
    CoreApplicationProperties().Clear();
  }
  void TearDown() override {
    // Releases the stored plug-in before its folder is taken away.
    CoreApplicationProperties().Clear();
    platform::app::SetLocalFolderPath({});
    // With an error code, remove_all does not throw for file system errors, so a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string LogText() const {
    // A log that does not exist reads as an empty string.
    std::ifstream file(folder_ / "HVVPNServiceLog.txt");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The channel has no plug-in of its own here; events reach one only through the task's Run.
  static std::shared_ptr<platform::vpn::VpnChannel> NewChannel() { return platform::vpn::VpnChannel::Create(u"", nullptr); }

  static std::shared_ptr<BackgroundTaskInstance> Trigger(platform::vpn::VpnTriggerKind kind,
                                                         const std::shared_ptr<platform::vpn::VpnChannel>& channel) {
    return std::make_shared<BackgroundTaskInstance>(std::make_shared<platform::vpn::VpnTriggerDetails>(kind, channel));
  }

  fs::path folder_;
};

TEST_F(BackgroundTaskTest, EachConstructionAppendsALogLineAndAnEmptyLineInsideTheLocalFolder) {
  platform::DebugOutputCapture debug;
  Vellicor::VpnBackgroundTask first;
  Vellicor::VpnBackgroundTask second;

  // The log writes "Background" with an empty line after each entry, while the debug output writes
  // "BackGround" without one; both are compared letter by letter.
  EXPECT_EQ(LogText(), "ZNK Construct Background Task\n\nZNK Construct Background Task\n\n");
  EXPECT_EQ(debug.text(), "ZNK Construct BackGround Task\nZNK Construct BackGround Task\n");
  // Joining folder and file name without a separator would put the log next to the folder, under a
  // name that starts with the folder's.
  EXPECT_FALSE(fs::exists(folder_.parent_path() / (folder_.filename().string() + "HVVPNServiceLog.txt")));
}

// The log is bounded: the entry that would take it past the limit starts a new log, and the full
// one replaces the previous ".1".
TEST_F(BackgroundTaskTest, AFullLogIsMovedAsideAndANewOneBegins) {
  const std::string entry = "ZNK Construct Background Task\n\n";
  // An entry is 31 characters long, so the filler is the limit minus 31.
  const std::string filler(Vellicor::kStartupLogLimit - entry.size(), 'x');  // exactly one entry still fits
  std::ofstream(folder_ / "HVVPNServiceLog.txt.1") << "older";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before a task looks at its size.
  std::ofstream(folder_ / "HVVPNServiceLog.txt") << filler;

  Vellicor::VpnBackgroundTask fits;
  // A log of exactly the limit is still allowed; only the next entry, which would go past it,
  // starts a new one.
  EXPECT_EQ(fs::file_size(folder_ / "HVVPNServiceLog.txt"), Vellicor::kStartupLogLimit);

  Vellicor::VpnBackgroundTask rotates;
  EXPECT_EQ(LogText(), entry);
  std::ifstream moved(folder_ / "HVVPNServiceLog.txt.1");
  std::stringstream movedText;
  movedText << moved.rdbuf();
  // The moved log holds the filler and the entry that still fitted, and nothing of the "older"
  // text, so one previous log is kept.
  EXPECT_EQ(movedText.str(), filler + entry);
}

TEST_F(BackgroundTaskTest, ALogThatCannotBeOpenedIsSkippedSilently) {
  // A directory cannot be opened for writing, which makes the failure certain even when the tests
  // run as root.
  fs::create_directory(folder_ / "HVVPNServiceLog.txt");  // a folder where the file should be
  platform::DebugOutputCapture debug;
  EXPECT_NO_THROW(Vellicor::VpnBackgroundTask());
  EXPECT_EQ(debug.text(), "ZNK Construct BackGround Task\n");
}

TEST_F(BackgroundTaskTest, TheFirstRunCreatesThePlugInAndLaterRunsKeepIt) {
  Vellicor::VpnBackgroundTask task;
  // Trigger details without a channel: the event cannot be handed on, which Run drops.
  auto firstRun = std::make_shared<BackgroundTaskInstance>(nullptr);
  task.Run(firstRun);
  // Holding this pointer keeps the first plug-in alive, so the comparison below cannot succeed by
  // a reused address.
  auto created = CoreApplicationProperties().Lookup(u"TestVpnPlugin");
  ASSERT_TRUE(std::dynamic_pointer_cast<Vellicor::HVVPNService>(created));

  auto secondRun = std::make_shared<BackgroundTaskInstance>(nullptr);
  // A new task object finds the same plug-in, since it lives in the property set and not in the
  // task.
  Vellicor::VpnBackgroundTask().Run(secondRun);
  EXPECT_EQ(CoreApplicationProperties().Lookup(u"TestVpnPlugin"), created);

  for (const auto& run : {firstRun, secondRun}) {
    // A run takes one deferral and must complete it even when its event is dropped.
    EXPECT_EQ(run->DeferralCount(), 1u);
    EXPECT_TRUE(run->AllDeferralsCompleted());
  }
}

TEST_F(BackgroundTaskTest, RunHandsEachEventToTheStoredPlugIn) {
  auto plugIn = std::make_shared<RecordingPlugIn>();
  // Inserted before the first run, so Run finds this plug-in and does not create its own.
  CoreApplicationProperties().Insert(u"TestVpnPlugin", plugIn);
  auto channel = NewChannel();

  Vellicor::VpnBackgroundTask task;
  auto connect = Trigger(platform::vpn::VpnTriggerKind::Connect, channel);
  task.Run(connect);
  auto disconnect = Trigger(platform::vpn::VpnTriggerKind::Disconnect, channel);
  // A second task object takes the disconnect, yet both events reach the same plug-in.
  Vellicor::VpnBackgroundTask().Run(disconnect);

  EXPECT_EQ(plugIn->connects, 1);
  EXPECT_EQ(plugIn->disconnects, 1);
  EXPECT_TRUE(connect->AllDeferralsCompleted());
  EXPECT_TRUE(disconnect->AllDeferralsCompleted());
  channel->Stop();
}

TEST_F(BackgroundTaskTest, AnEntryThatIsNoPlugInIsLeftAloneAndTheEventDropped) {
  auto other = std::make_shared<NotAPlugIn>();
  CoreApplicationProperties().Insert(u"TestVpnPlugin", other);
  auto channel = NewChannel();
  auto run = Trigger(platform::vpn::VpnTriggerKind::Connect, channel);

  // The capture starts before the task is constructed, so the constructor's own line is part of
  // the expected output.
  platform::DebugOutputCapture debug;
  EXPECT_NO_THROW(Vellicor::VpnBackgroundTask().Run(run));

  // Run must neither replace nor remove the foreign entry, although it is of no use to it.
  EXPECT_EQ(CoreApplicationProperties().Lookup(u"TestVpnPlugin"), other);
  EXPECT_FALSE(channel->Record().connectResult.has_value()) << "the event must not reach any plug-in";
  EXPECT_TRUE(run->AllDeferralsCompleted());
  EXPECT_EQ(debug.text(), "ZNK Construct BackGround Task\n") << "the error is dropped without output";
  channel->Stop();
}

}  // namespace
}  // namespace module_test
