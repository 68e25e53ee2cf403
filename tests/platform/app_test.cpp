/*
 * Tests the application layer: the property set, the local and package folders, URI parsing and
 * background task deferrals. Expected failures go through CodeOf, which turns a raised
 * PlatformError into a plain code for comparison. Tests that touch the disk or the environment use
 * TempFolder and ScopedEnv, whose destructors undo the changes even when a test leaves early. The
 * folder and family name settings belong to the whole process, so tests that set one pass an empty
 * value afterwards to bring back the default.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/BackgroundTask.h"
#include "platform/app/LocalFolder.h"
#include "platform/app/Package.h"
#include "platform/app/PropertySet.h"
#include "platform/app/Uri.h"
#include "platform/foundation/PlatformError.h"

namespace app = platform::app;
namespace fs = std::filesystem;
using platform::PlatformError;

namespace {

struct Token : platform::IInspectable {
  explicit Token(int v) : value(v) {}
  int value;
};

// A fresh folder under the temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    // The process id and the counter together keep folders apart, both between test programs
    // running at once and between objects within one program.
    path_ = fs::temp_directory_path() / ("halvoro-app-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // Passing an error code selects the form of remove_all that reports failures there instead of
    // throwing them, since an exception leaving a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  // A null value removes the variable for the life of the object, which differs from setting it to
  // an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again rather
    // than left as an empty string.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Returns the code of the PlatformError raised by the function, or S_OK if it returns normally.
// Other exceptions are not caught here and fail the calling test.
platform::HRESULT CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    return e.code();
  }
  return platform::S_OK;
}

}  // namespace

TEST(PropertySet, InsertReportsReplacementAndLookupFindsTheValue) {
  app::PropertySet set;
  auto first = std::make_shared<Token>(1);
  auto second = std::make_shared<Token>(2);
  EXPECT_FALSE(set.HasKey(u"TestVpnPlugin"));
  // Insert returns true only when it replaced an existing value, so the first insert of a key
  // gives false.
  EXPECT_FALSE(set.Insert(u"TestVpnPlugin", first));
  EXPECT_TRUE(set.HasKey(u"TestVpnPlugin"));
  EXPECT_FALSE(set.HasKey(u"testvpnplugin"));
  EXPECT_EQ(set.Lookup(u"TestVpnPlugin"), first);
  EXPECT_TRUE(set.Insert(u"TestVpnPlugin", second));
  EXPECT_EQ(set.Lookup(u"TestVpnPlugin"), second);
  // A null pointer is a value like any other: the key counts as new, and looking it up gives null
  // instead of raising an error.
  EXPECT_FALSE(set.Insert(u"empty", nullptr));
  EXPECT_EQ(set.Lookup(u"empty"), nullptr);
  // The replaced key counts once, so two keys remain: "TestVpnPlugin" and "empty".
  EXPECT_EQ(set.Size(), 2u);
}

TEST(PropertySet, MissingKeyIsOutOfBounds) {
  app::PropertySet set;
  EXPECT_EQ(CodeOf([&] { set.Lookup(u"TestVpnPlugin"); }), platform::E_BOUNDS);
  // Removing an absent key is an error too, not a silent success.
  EXPECT_EQ(CodeOf([&] { set.Remove(u"TestVpnPlugin"); }), platform::E_BOUNDS);
  set.Insert(u"TestVpnPlugin", std::make_shared<Token>(1));
  set.Remove(u"TestVpnPlugin");
  EXPECT_FALSE(set.HasKey(u"TestVpnPlugin"));
}

TEST(PropertySet, OfRacingInsertsOfANewKeyExactlyOneSeesNoReplacement) {
  // Several threads insert the same new key at once, many times over: the first insert must be
  // reported as new to exactly one of them, every other one as a replacement.
  constexpr int kThreads = 8;
  for (int round = 0; round < 500; ++round) {
    app::PropertySet set;
    // The latch holds every thread until all eight have started, so that the inserts really
    // overlap instead of running one after another.
    std::latch start(kThreads);
    std::atomic<int> replaced{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (set.Insert(u"TestVpnPlugin", std::make_shared<Token>(i))) ++replaced;
      });
    }
    for (auto& t : threads) t.join();
    // Of 8 inserts one creates the key, so 7 must report a replacement. A higher or lower count
    // would mean that the test for the key and the write were not one step. ASSERT stops at the
    // first bad round.
    ASSERT_EQ(replaced.load(), kThreads - 1) << "round " << round;
  }
}

TEST(PropertySet, ApplicationPropertiesAreOnePerProcess) {
  // Comparing addresses shows that both calls refer to one object, not to two equal copies.
  EXPECT_EQ(&app::CoreApplicationProperties(), &app::CoreApplicationProperties());
}

TEST(LocalFolder, ConfiguredFolderIsCreatedOnDemand) {
  TempFolder temp;
  const fs::path folder = temp.path() / "deep" / "local";
  app::SetLocalFolderPath(folder);
  // Setting the path does not touch the disk; the folder, with its missing parents, appears only
  // when LocalFolder is called.
  EXPECT_FALSE(fs::exists(folder));
  app::StorageFolder local = app::LocalFolder();
  // The local folder was already obtained, so clearing the setting here does not affect the checks
  // that follow.
  app::SetLocalFolderPath({});
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(local.Path(), platform::FromUtf8(folder.string()));
}

TEST(LocalFolder, DefaultFollowsXdgDataHomeElseHome) {
  TempFolder temp;
  app::SetLocalFolderPath({});
  {
    // The temporary path lives until the end of this statement. That is enough, because setenv
    // copies the value and ScopedEnv keeps only the name.
    ScopedEnv xdg("XDG_DATA_HOME", (temp.path() / "xdg").c_str());
    EXPECT_EQ(app::LocalFolder().path, temp.path() / "xdg" / "halvoro");
    EXPECT_TRUE(fs::is_directory(temp.path() / "xdg" / "halvoro"));
  }
  // A missing variable and a relative path lead to the same fallback, since the XDG convention has
  // relative paths ignored. The cast gives both list elements the same type.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/data"}) {
    ScopedEnv unsetXdg("XDG_DATA_HOME", xdg);
    ScopedEnv home("HOME", temp.path().c_str());
    EXPECT_EQ(app::LocalFolder().path, temp.path() / ".local" / "share" / "halvoro");
  }
}

TEST(LocalFolder, FolderThatCannotBeCreatedRaisesAPlatformError) {
  TempFolder temp;
  // An ordinary file stands where a parent folder is needed, so creating "file/local" must fail
  // whatever rights the user running the test has.
  std::ofstream(temp.path() / "file") << "in the way";
  app::SetLocalFolderPath(temp.path() / "file" / "local");
  platform::HRESULT code = CodeOf([] { app::LocalFolder(); });
  app::SetLocalFolderPath({});
  EXPECT_TRUE(platform::Failed(code));
}

TEST(Package, FamilyNameIsASetting) {
  EXPECT_EQ(app::PackageFamilyName(), u"Halvoro_1.0.0.0_x64__halvoro");
  app::SetPackageFamilyName(u"Other_1.0.0.0_x64__test");
  EXPECT_EQ(app::PackageFamilyName(), u"Other_1.0.0.0_x64__test");
  // An empty name clears the setting and does not become the family name itself.
  app::SetPackageFamilyName({});
  EXPECT_EQ(app::PackageFamilyName(), u"Halvoro_1.0.0.0_x64__halvoro");
}

TEST(Package, FolderDefaultsToThePlatformLibraryFolder) {
  TempFolder temp;
  // Removes any value inherited from the environment of the test run, so the first check sees the
  // true default.
  ScopedEnv unset("HALVORO_PACKAGE_DIR", nullptr);
  EXPECT_TRUE(fs::exists(app::PackageFolder() / "libhalvoro_platform.so")) << app::PackageFolder();
  {
    ScopedEnv env("HALVORO_PACKAGE_DIR", temp.path().c_str());
    EXPECT_EQ(app::PackageFolder(), temp.path());
    app::SetPackageFolder(temp.path() / "set");  // the explicit setting wins over the environment
    EXPECT_EQ(app::PackageFolder(), temp.path() / "set");
    // With the explicit setting cleared, the environment variable counts again, which shows that
    // the setting only covered it.
    app::SetPackageFolder({});
    EXPECT_EQ(app::PackageFolder(), temp.path());
  }
}

TEST(Uri, AcceptsAbsoluteUris) {
  struct Case {
    std::u16string text;
    std::u16string absolute;
    std::u16string scheme;
    std::u16string host;
  };
  const Case cases[] = {
      {u"https://vpn.example.com/halvoro", u"https://vpn.example.com/halvoro", u"https", u"vpn.example.com"},
      {u"HTTPS://VPN.Example.COM", u"https://vpn.example.com/", u"https", u"vpn.example.com"},
      {u"https://User@Host:8443?q=A#F", u"https://User@host:8443/?q=A#F", u"https", u"host"},
      {u"http://[::1]:80/x", u"http://[::1]:80/x", u"http", u"[::1]"},
      {u"file:///tmp/x", u"file:///tmp/x", u"file", u""},
      {u"mailto:Ops@Example.com", u"mailto:Ops@Example.com", u"mailto", u""},
      {u"urn:isbn:0451450523", u"urn:isbn:0451450523", u"urn", u""},
      {u"ms-appx:///MainPage.xaml", u"ms-appx:///MainPage.xaml", u"ms-appx", u""},
  };
  for (const auto& c : cases) {
    app::Uri uri(c.text);
    EXPECT_EQ(uri.AbsoluteUri(), c.absolute) << platform::ToUtf8(c.text);
    // The raw text stays exactly as given, even where the absolute form was normalised.
    EXPECT_EQ(uri.RawUri(), c.text);
    EXPECT_EQ(uri.SchemeName(), c.scheme);
    EXPECT_EQ(uri.Host(), c.host);
  }
}

TEST(Uri, RejectsWhatIsNotAbsolute) {
  // The list covers missing or malformed schemes, such as a leading digit or an underscore, a
  // scheme with nothing after it, an empty host, spaces, a port that is not a number and an
  // unclosed IPv6 bracket.
  const std::u16string cases[] = {u"",          u"vpn.example.com", u"/relative/path", u"1http://x",     u":nothing",
                                  u"https:",    u"https://",        u"https://a b",    u" https://a",    u"https://host:port/",
                                  u"ht_tp://x", u"http://[::1/x"};
  for (const auto& text : cases) {
    EXPECT_EQ(CodeOf([&] { app::Uri uri(text); }), platform::E_INVALIDARG) << platform::ToUtf8(text);
  }
}

TEST(BackgroundTask, DeferralCompletesOnce) {
  int completions = 0;
  app::BackgroundTaskDeferral deferral([&] { ++completions; });
  EXPECT_FALSE(deferral.IsCompleted());
  deferral.Complete();
  // A second call is allowed and must not run the callback again, so the counter stays at 1.
  deferral.Complete();
  EXPECT_TRUE(deferral.IsCompleted());
  EXPECT_EQ(completions, 1);
}

TEST(BackgroundTask, InstanceTracksItsDeferrals) {
  auto details = std::make_shared<Token>(7);
  auto instance = std::make_shared<app::BackgroundTaskInstance>(details);
  EXPECT_EQ(instance->TriggerDetails(), details);
  // With no deferral taken there is nothing to wait for, so the answer is already true.
  EXPECT_TRUE(instance->AllDeferralsCompleted());
  auto first = instance->GetDeferral();
  auto second = instance->GetDeferral();
  EXPECT_NE(first, second);
  first->Complete();
  // One of two deferrals is still open, and a single open one is enough to keep the task
  // unfinished.
  EXPECT_FALSE(instance->AllDeferralsCompleted());
  second->Complete();
  EXPECT_TRUE(instance->AllDeferralsCompleted());
  // The count covers deferrals handed out, including completed ones, so it stays at 2.
  EXPECT_EQ(instance->DeferralCount(), 2u);
}
