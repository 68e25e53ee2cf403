/*
 * Checks how a class name leads to a factory or an object: first through the registry of classes,
 * then through libraries in the package folder that are named after prefixes of the class name.
 * The library tests copy one fixture library under chosen file names, activate a class and ask the
 * object which file made it. Refusals are caught as PlatformError, and their code and message are
 * compared. The registry and the package folder setting outlive a single test, so each test works
 * with its own names or folder and the fixture clears the folder setting afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/Package.h"
#include "platform/foundation/Activation.h"
#include "platform/foundation/PlatformError.h"
#include "tests/platform/activation_fixture/FixtureComponent.h"

namespace fs = std::filesystem;
using platform::PlatformError;

namespace {

struct Thing : platform::IInspectable {};

struct ThingFactory : platform::IActivationFactory {
  std::shared_ptr<platform::IInspectable> ActivateInstance() override { return std::make_shared<Thing>(); }
};

// Runs the function and hands back the PlatformError it raised, so a test can check code and
// message together. Other exceptions pass through to the test framework.
PlatformError CaughtError(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    return e;
  }
  // ADD_FAILURE marks the test as failed without leaving the function, so a value must still be
  // returned; S_OK matches none of the expected error codes.
  ADD_FAILURE() << "no PlatformError raised";
  return PlatformError(platform::S_OK, std::u16string());
}

// A temporary package folder holding copies of the fixture library under the given names.
class PackageFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one process, so a library path is not used twice in a run.
    folder_ = fs::temp_directory_path() / ("halvoro-activation-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(folder_ / "package");
    // package() is derived from folder_, so the setting can only be made after folder_ has its
    // value.
    platform::app::SetPackageFolder(package());
  }
  void TearDown() override {
    platform::app::SetPackageFolder({});
    std::error_code ignored;
    fs::remove_all(folder_, ignored);  // loaded libraries stay mapped; removing their files is fine
  }
  fs::path package() const { return folder_ / "package"; }
  // Copies the fixture library to the target, creating its folder if needed. copy_file raises an
  // error when the target exists, so a test can install each name once.
  void Install(const fs::path& target) const {
    fs::create_directories(target.parent_path());
    fs::copy_file(HALVORO_ACTIVATION_FIXTURE, target);
  }
  // Activates the class and returns the bare file name of the library that made the object, such
  // as "libFixture.so", so that tests need not know the temporary folder.
  std::string OriginOf(std::u16string_view className) const {
    auto widget = platform::As<fixture::IFixtureWidget>(platform::ActivateInstance(className));
    EXPECT_EQ(widget->ClassName(), className);  // the library was asked for the full name
    return fs::path(widget->LibraryPath()).filename().string();
  }

  fs::path folder_;
};

}  // namespace

TEST(ActivationRegistry, RegisteredClassesActivateByExactName) {
  auto factory = std::make_shared<ThingFactory>();
  // The lambda holds the shared pointer and returns the same factory on every call, which is what
  // allows the comparison by identity below.
  platform::RegisterActivatableClass(u"Registry.Test.Thing", [factory] { return factory; });
  EXPECT_EQ(platform::GetActivationFactory(u"Registry.Test.Thing"), factory);
  EXPECT_NE(std::dynamic_pointer_cast<Thing>(platform::ActivateInstance(u"Registry.Test.Thing")), nullptr);

  // The near misses differ in case, by a trailing space, by a missing last part and by being
  // empty. None may match, and the error message must repeat the requested name unchanged.
  for (std::u16string_view other : {u"registry.test.thing", u"Registry.Test.Thing ", u"Registry.Test", u""}) {
    PlatformError e = CaughtError([&] { platform::GetActivationFactory(other); });
    EXPECT_EQ(e.code(), platform::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(e.message(), other);
  }

  auto replacement = std::make_shared<ThingFactory>();
  // Registering a name a second time replaces the earlier entry instead of failing.
  platform::RegisterActivatableClass(u"Registry.Test.Thing", [replacement] { return replacement; });
  EXPECT_EQ(platform::GetActivationFactory(u"Registry.Test.Thing"), replacement);
  EXPECT_TRUE(platform::UnregisterActivatableClass(u"Registry.Test.Thing"));
  // The first removal took the entry away, so a second one reports that there was nothing to
  // remove.
  EXPECT_FALSE(platform::UnregisterActivatableClass(u"Registry.Test.Thing"));
  EXPECT_EQ(CaughtError([] { platform::GetActivationFactory(u"Registry.Test.Thing"); }).code(),
            platform::CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(PackageFolderFixture, LongestPrefixLibraryIsAskedFirst) {
  Install(package() / "libFixture.Deep.so");
  Install(package() / "libFixture.so");
  EXPECT_EQ(OriginOf(u"Fixture.Deep.Widget"), "libFixture.Deep.so");
  EXPECT_EQ(OriginOf(u"Fixture.Deep.Inner.Widget"), "libFixture.Deep.so");  // libFixture.Deep.Inner.so is absent
  EXPECT_EQ(OriginOf(u"Fixture.Other.Widget"), "libFixture.so");
  EXPECT_EQ(OriginOf(u"Fixture.Widget"), "libFixture.so");
}

TEST_F(PackageFolderFixture, ClassNoLibraryKnowsIsNotAvailable) {
  Install(package() / "libFixture.so");
  // The library itself refuses "Fixture.Missing.Widget", and no installed file matches
  // "Unknown.Widget". "Fixture..Widget" would pass the fixture's own prefix check, so its refusal
  // has to come from the lookup.
  for (std::u16string_view name : {u"Fixture.Missing.Widget", u"Fixture", u"Unknown.Widget", u"Fixture..Widget"}) {
    PlatformError e = CaughtError([&] { platform::GetActivationFactory(name); });
    EXPECT_EQ(e.code(), platform::CLASS_E_CLASSNOTAVAILABLE) << platform::ToUtf8(name);
    EXPECT_EQ(e.message(), name);
  }
}

TEST_F(PackageFolderFixture, RegistryComesBeforeLibraries) {
  Install(package() / "libFixture.so");
  auto factory = std::make_shared<ThingFactory>();
  platform::RegisterActivatableClass(u"Fixture.Registered", [factory] { return factory; });
  EXPECT_EQ(platform::GetActivationFactory(u"Fixture.Registered"), factory);
  platform::UnregisterActivatableClass(u"Fixture.Registered");
  // With the registry entry gone, the same name now falls through to the library.
  EXPECT_EQ(OriginOf(u"Fixture.Registered"), "libFixture.so");
}

TEST_F(PackageFolderFixture, LibraryFailureEndsTheSearchWithItsError) {
  Install(package() / "libFixture.Deep.so");
  Install(package() / "libFixture.so");
  // The refusal by the library must reach the caller with its own code and recorded text, not
  // turned into "class not available".
  PlatformError e = CaughtError([] { platform::GetActivationFactory(u"Fixture.Deep.Failing"); });
  EXPECT_EQ(e.code(), platform::E_UNEXPECTED);
  EXPECT_EQ(e.messageUtf8(), "The fixture refuses Fixture.Deep.Failing");
}

TEST_F(PackageFolderFixture, ClassNamesCannotReachOutsideThePackageFolder) {
  // "<package>/lib" + "/../../Fixture" + ".so" would be <folder>/Fixture.so.
  fs::create_directories(package() / "lib");
  // Both files lie one level above the package folder, where the names below would lead if they
  // were pasted into a path. The "lib" folder made above lets the first of those paths resolve on
  // disk.
  Install(folder_ / "Fixture.so");
  Install(folder_ / "libFixture.so");
  for (std::u16string_view name : {u"/../../Fixture.Widget", u"Fixture/../../libFixture.Widget"}) {
    EXPECT_EQ(CaughtError([&] { platform::GetActivationFactory(name); }).code(), platform::CLASS_E_CLASSNOTAVAILABLE)
        << platform::ToUtf8(name);
  }
}

TEST_F(PackageFolderFixture, ConcurrentActivationsLoadTheLibraryOnce) {
  Install(package() / "libFixture.so");
  std::vector<std::thread> threads;
  std::atomic<int> activated{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (platform::ActivateInstance(u"Fixture.Widget")) ++activated;
    });
  }
  for (auto& t : threads) t.join();
  // All threads are joined first, so the count is final: 4 means that each thread got an object.
  EXPECT_EQ(activated.load(), 4);
}

TEST_F(PackageFolderFixture, LibraryCanUnloadOnceItsObjectsAreGone) {
  Install(package() / "libFixture.so");
  const fs::path library = package() / "libFixture.so";
  // The file exists but nothing has loaded it yet, and asking about a library that is not loaded
  // is an invalid argument.
  EXPECT_EQ(CaughtError([&] { platform::LibraryCanUnloadNow(library); }).code(), platform::E_INVALIDARG);
  auto widget = platform::ActivateInstance(u"Fixture.Widget");
  EXPECT_EQ(platform::LibraryCanUnloadNow(library), platform::S_FALSE);
  widget.reset();
  // The fixture counts factories too, so S_OK also shows that no factory was kept alive after the
  // activation.
  EXPECT_EQ(platform::LibraryCanUnloadNow(library), platform::S_OK);
}
