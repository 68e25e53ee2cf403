/*
 * Exercises the library's two exports and what lies behind them: finding a factory by class name,
 * refusing to unload while objects live, registering the React module and caching the platform's
 * factories. The unload checks rest on a process-wide count of live objects, so ActivationTest
 * demands zero before a test body runs. FactoryCacheTest adds a platform class that counts the
 * factories made for it. The two recording builders take the place of a host and keep what
 * CreatePackage and the module provider hand them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Vellicor/module/FactoryCache.h"
#include "Vellicor/module/HVVPNInterface.h"
#include "Vellicor/module/ObjectCount.h"
#include "Vellicor/module/ReactPackageProvider.h"
#include "Vellicor/plugin/VpnBackgroundTask.h"
#include "platform/app/BackgroundTask.h"
#include "platform/app/PropertySet.h"
#include "platform/foundation/Activation.h"
#include "platform/foundation/PlatformError.h"
#include "reactnative/ReactPackageProvider.h"

extern "C" platform::HRESULT DllGetActivationFactory(const char16_t* classId, std::size_t length,
                                                     std::shared_ptr<platform::IActivationFactory>* factory);
extern "C" platform::HRESULT DllCanUnloadNow();

namespace module_test {
namespace {

// The export takes a pointer and a length and needs no terminator, so a view can be passed on as
// it is.
platform::HRESULT GetFactory(std::u16string_view name, std::shared_ptr<platform::IActivationFactory>& factory) {
  return DllGetActivationFactory(name.data(), name.size(), &factory);
}

// Nothing of the library may be alive when an activation test starts, or DllCanUnloadNow could
// never answer S_OK.
class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The property set outlives a test and may still hold a plug-in from an earlier run, which
    // counts as a live object; it has to be cleared before the count is read.
    platform::app::CoreApplicationProperties().Clear();
    // A failed ASSERT in SetUp makes gtest skip the test body, so a leak from an earlier test is
    // reported here and not as a puzzling unload result.
    ASSERT_EQ(Vellicor::LiveObjectCount(), 0);
  }
};

// A factory that is only there to be pointed at: it makes nothing.
struct Dummy final : platform::IActivationFactory {
  std::shared_ptr<platform::IInspectable> ActivateInstance() override { return nullptr; }
};

class UnknownClassNameTest : public ActivationTest, public ::testing::WithParamInterface<std::u16string> {};

TEST_P(UnknownClassNameTest, GivesANullFactoryAndRecordsTheName) {
  // Starting from a non-null factory shows that the export itself clears the output when it fails.
  std::shared_ptr<platform::IActivationFactory> factory = std::make_shared<Dummy>();
  EXPECT_EQ(GetFactory(GetParam(), factory), platform::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  // The recorded error carries the refused name as its message, so the caller can learn which
  // class was asked for.
  const platform::PlatformError recorded = platform::LastRecordedError();
  EXPECT_EQ(recorded.code(), platform::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(recorded.message(), GetParam());
}

// Near misses: other letter case, a space before or after, a shortened or lengthened name, the
// empty name, and HVVPNService, a class of the library that cannot be activated by name. Matching
// must be exact.
INSTANTIATE_TEST_SUITE_P(Names, UnknownClassNameTest,
                         ::testing::Values(u"vellicor.reactpackageprovider", u"Vellicor.ReactPackageProvider ",
                                           u" Vellicor.ReactPackageProvider", u"Vellicor.VpnBackgroundTasK", u"",
                                           u"Vellicor", u"Vellicor.HVVPNService", u"Vellicor.ReactPackageProviderX"));

TEST_F(ActivationTest, KnownNamesGiveANewFactoryPerCall) {
  for (std::u16string_view name : {u"Vellicor.ReactPackageProvider", u"Vellicor.VpnBackgroundTask"}) {
    // Both factories are held at the same time, so differing pointers really mean two objects and
    // not one address used twice.
    std::shared_ptr<platform::IActivationFactory> first;
    std::shared_ptr<platform::IActivationFactory> second;
    ASSERT_EQ(GetFactory(name, first), platform::S_OK);
    ASSERT_EQ(GetFactory(name, second), platform::S_OK);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
  }
}

TEST_F(ActivationTest, TheNameEndsAtItsLength) {
  const std::u16string longer = u"Vellicor.ReactPackageProvider.Extra";
  std::shared_ptr<platform::IActivationFactory> factory;
  // The length covers the first 29 characters, which leaves out ".Extra"; an export that read on
  // to the terminator would look up the longer name and refuse it.
  EXPECT_EQ(DllGetActivationFactory(longer.data(), std::u16string_view(u"Vellicor.ReactPackageProvider").size(), &factory),
            platform::S_OK);
  EXPECT_TRUE(std::dynamic_pointer_cast<reactnative::IReactPackageProvider>(factory->ActivateInstance()));
  // A null pointer with length zero counts as an empty name and is refused like any unknown one.
  EXPECT_EQ(DllGetActivationFactory(nullptr, 0, &factory), platform::CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ActivationTest, FactoriesMakeTheirClasses) {
  std::shared_ptr<platform::IActivationFactory> factory;
  ASSERT_EQ(GetFactory(u"Vellicor.ReactPackageProvider", factory), platform::S_OK);
  EXPECT_TRUE(std::dynamic_pointer_cast<Vellicor::ReactPackageProvider>(factory->ActivateInstance()));
  ASSERT_EQ(GetFactory(u"Vellicor.VpnBackgroundTask", factory), platform::S_OK);
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::app::IBackgroundTask>(factory->ActivateInstance()));
}

TEST_F(ActivationTest, ThePlatformFindsTheLibraryByTheClassName) {
  // No registration: the platform loads libVellicor.so from the package folder and asks its export.
  auto provider = platform::ActivateInstance(u"Vellicor.ReactPackageProvider");
  // The cast goes to the interface, the only thing a user of the platform's activation needs to
  // know of the provider.
  EXPECT_TRUE(std::dynamic_pointer_cast<reactnative::IReactPackageProvider>(provider));
}

TEST_F(ActivationTest, UnloadIsRefusedWhileAProviderIsHeld) {
  EXPECT_EQ(DllCanUnloadNow(), platform::S_OK);

  std::shared_ptr<platform::IActivationFactory> factory;
  ASSERT_EQ(GetFactory(u"Vellicor.ReactPackageProvider", factory), platform::S_OK);
  // The factory alone already counts as a live object, before it has made anything.
  EXPECT_EQ(DllCanUnloadNow(), platform::S_FALSE);
  auto provider = factory->ActivateInstance();
  // Dropping the factory first shows that the provider keeps the library loaded on its own.
  factory.reset();
  EXPECT_EQ(DllCanUnloadNow(), platform::S_FALSE);
  provider.reset();
  EXPECT_EQ(DllCanUnloadNow(), platform::S_OK);
}

TEST_F(ActivationTest, UnloadIsRefusedWhileTheRunsPlugInLives) {
  std::shared_ptr<platform::IActivationFactory> factory;
  ASSERT_EQ(GetFactory(u"Vellicor.VpnBackgroundTask", factory), platform::S_OK);
  auto task = platform::As<platform::app::IBackgroundTask>(factory->ActivateInstance());
  // Even without trigger details, the run creates the plug-in and stores it in the property set,
  // which is all this test needs.
  task->Run(std::make_shared<platform::app::BackgroundTaskInstance>(nullptr));
  // With the factory and the task gone, the stored plug-in is the one object left to hold off the
  // unload.
  factory.reset();
  task.reset();
  EXPECT_EQ(DllCanUnloadNow(), platform::S_FALSE) << "the property set still holds the plug-in";
  platform::app::CoreApplicationProperties().Clear();
  EXPECT_EQ(DllCanUnloadNow(), platform::S_OK);
}

// Stores the module providers without calling them, so a test decides when a module is made and
// with which builder.
class RecordingPackageBuilder final : public reactnative::IReactPackageBuilder {
 public:
  void AddModule(std::u16string_view name, reactnative::ReactModuleProvider provider) override {
    // Throws before anything is recorded, as a host does that turns the module down.
    if (refuse) throw platform::PlatformError(platform::E_INVALIDARG, u"module already added");
    names.emplace_back(name);
    providers.push_back(std::move(provider));
  }
  bool refuse = false;
  std::vector<std::u16string> names;
  std::vector<reactnative::ReactModuleProvider> providers;
};

class RecordingModuleBuilder final : public reactnative::IReactModuleBuilder {
 public:
  // Keeps the order of registration and drops the delegate: the tests look at names and return
  // kinds and never call a method.
  void AddMethod(std::u16string_view name, reactnative::MethodReturnType returnType, reactnative::MethodDelegate) override {
    methods.emplace_back(name, returnType);
  }
  void AddInitializer(reactnative::InitializerDelegate) override { ++initializers; }
  void SetEventEmitterName(std::u16string_view name) override { emitter = name; }
  std::vector<std::pair<std::u16string, reactnative::MethodReturnType>> methods;
  int initializers = 0;
  std::u16string emitter;
};

TEST_F(ActivationTest, CreatePackageAddsTheOneModuleWithItsMethodsInOrder) {
  Vellicor::ReactPackageProvider provider;
  RecordingPackageBuilder packageBuilder;
  provider.CreatePackage(packageBuilder);
  ASSERT_EQ(packageBuilder.names, std::vector<std::u16string>{u"HVVPNInterface"});

  RecordingModuleBuilder moduleBuilder;
  // Calling the provider does two things: it registers the methods, initializer and emitter name
  // with the builder, and it returns the module object.
  auto module = packageBuilder.providers[0](moduleBuilder);
  EXPECT_TRUE(std::dynamic_pointer_cast<Vellicor::HVVPNInterface>(module));
  using Kind = reactnative::MethodReturnType;
  const std::vector<std::pair<std::u16string, Kind>> expected{{u"setVPNParams", Kind::Void},
                                                              {u"startVPN", Kind::Promise},
                                                              {u"stopVPN", Kind::Promise},
                                                              {u"getVPNConnectionType", Kind::Promise},
                                                              {u"getVPNStatus", Kind::Promise}};
  // Comparing vectors checks the order, the number of methods and the return kind of each in one
  // step.
  EXPECT_EQ(moduleBuilder.methods, expected);
  EXPECT_EQ(moduleBuilder.initializers, 1);
  EXPECT_EQ(moduleBuilder.emitter, u"RCTDeviceEventEmitter");
}

TEST_F(ActivationTest, ARefusedModuleIsRecordedAndCreatePackageGoesOn) {
  Vellicor::ReactPackageProvider provider;
  RecordingPackageBuilder packageBuilder;
  packageBuilder.refuse = true;
  // The builder's exception must not leave CreatePackage; the recorded error is the only trace of
  // it.
  EXPECT_NO_THROW(provider.CreatePackage(packageBuilder));
  const platform::PlatformError recorded = platform::LastRecordedError();
  EXPECT_EQ(recorded.code(), platform::E_INVALIDARG);
  EXPECT_EQ(recorded.message(), u"module already added");
}

// A platform class that counts the factories made for it.
std::atomic<int> factoriesMade{0};
// Weak, so that watching the factory does not keep it alive; expired() then tells whether the
// cache has let go of it.
std::weak_ptr<platform::IActivationFactory> lastFactory;

class FactoryCacheTest : public ActivationTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it checks the live count before this fixture touches the
    // cache.
    ActivationTest::SetUp();
    factoriesMade = 0;
    platform::RegisterActivatableClass(u"Test.Cached", [] {
      ++factoriesMade;
      auto factory = std::make_shared<Dummy>();
      lastFactory = factory;
      return factory;
    });
    // Removes entries left by earlier tests, as the tests below compare the cache count with exact
    // numbers.
    Vellicor::ReleaseUnusedCachedFactories();
  }
  void TearDown() override {
    platform::UnregisterActivatableClass(u"Test.Cached");
    // The cache could otherwise hold a factory of a class that is no longer registered.
    Vellicor::ReleaseUnusedCachedFactories();
  }
};

TEST_F(FactoryCacheTest, AFactoryIsMadeOnceAndReleasedByAnUnloadCheckOnceUnused) {
  {
    Vellicor::FactoryLease first = Vellicor::AcquireCachedFactory(u"Test.Cached");
    Vellicor::FactoryLease second = Vellicor::AcquireCachedFactory(u"Test.Cached");
    // Two leases on one name point at the same factory, and the counter confirms that the platform
    // was asked only once.
    EXPECT_EQ(&*first, &*second);
    EXPECT_EQ(factoriesMade.load(), 1);

    // A lease is not a live object of the library, so the answer is S_OK; the cleanup this check
    // does must still pass over a factory in use.
    EXPECT_EQ(DllCanUnloadNow(), platform::S_OK);
    EXPECT_EQ(Vellicor::CachedFactoryCount(), 1u) << "a factory in use stays cached";
    EXPECT_FALSE(lastFactory.expired());
  }
  EXPECT_EQ(Vellicor::CachedFactoryCount(), 1u) << "unused entries wait for the unload check";

  // The leases have ended by now, so the entry could go at the next check; a live library object
  // is what holds it back.
  std::shared_ptr<platform::IActivationFactory> held;
  ASSERT_EQ(GetFactory(u"Vellicor.ReactPackageProvider", held), platform::S_OK);
  EXPECT_EQ(DllCanUnloadNow(), platform::S_FALSE);
  EXPECT_EQ(Vellicor::CachedFactoryCount(), 1u) << "the cache stays while an object of the library lives";
  held.reset();

  // With no live object and no lease left, the same call that answers S_OK also empties the cache.
  EXPECT_EQ(DllCanUnloadNow(), platform::S_OK);
  EXPECT_EQ(Vellicor::CachedFactoryCount(), 0u);
  EXPECT_TRUE(lastFactory.expired());
}

TEST_F(FactoryCacheTest, AClassThePlatformDoesNotKnowIsNotCached) {
  EXPECT_THROW(Vellicor::AcquireCachedFactory(u"Test.Unknown"), platform::PlatformError);
  // A failed lookup must leave no empty entry behind.
  EXPECT_EQ(Vellicor::CachedFactoryCount(), 0u);
}

}  // namespace
}  // namespace module_test
