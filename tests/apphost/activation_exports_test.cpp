// The host's activation export and registrations, its own package provider, and the community
// package stand-ins as the build puts them in the package folder.
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "HalvoroWindows/ActivationExports.h"
#include "HalvoroWindows/MainPage.h"
#include "HalvoroWindows/ModuleRegistration.h"
#include "HalvoroWindows/PackageProviderActivation.h"
#include "HalvoroWindows/ReactPackageProvider.h"
#include "HalvoroWindows/metadata/XamlMetaDataProvider.h"
#include "platform/foundation/Activation.h"

namespace {

using apphost_test::CodeOf;

// Checks the host's classes through three routes: the exported factory function, the platform's
// activation by name, and the package providers that add native modules. The first fixture
// inherits the application set-up, and its page tests call MakeApp before a page is activated
// because a page binds to the running application's host. The second fixture derives straight from
// the test framework, so class names there lead to real libraries in the built package folder. One
// recording builder serves both halves and turns a provider's work into a list of names that can
// be compared.
class ActivationExportsTest : public apphost_test::AppHostTest {};

// Passes the length with the pointer, so a trailing blank counts as part of the name and no
// terminator is relied on. The HRESULT is returned as it is; the export reports failure by code,
// not by exception.
platform::HRESULT GetFactory(std::u16string_view name, std::shared_ptr<platform::IActivationFactory>* factory) {
  return DllGetActivationFactory(name.data(), name.size(), factory);
}

TEST_F(ActivationExportsTest, ServesExactlyTheTwoHostClasses) {
  std::shared_ptr<platform::IActivationFactory> first;
  std::shared_ptr<platform::IActivationFactory> second;
  ASSERT_EQ(GetFactory(u"HalvoroWindows.XamlMetaDataProvider", &first), platform::S_OK);
  ASSERT_EQ(GetFactory(u"HalvoroWindows.XamlMetaDataProvider", &second), platform::S_OK);
  // Two requests for one name give two factory objects, so callers must not rely on factory
  // identity.
  EXPECT_NE(first, second);
  EXPECT_NE(std::dynamic_pointer_cast<HalvoroWindows::XamlMetaDataProvider>(first->ActivateInstance()), nullptr);

  // The metadata provider above was activated with no application, but a page takes its React
  // Native host from the current App while it is constructed.
  MakeApp();
  std::shared_ptr<platform::IActivationFactory> page;
  ASSERT_EQ(GetFactory(u"HalvoroWindows.MainPage", &page), platform::S_OK);
  auto instance = std::dynamic_pointer_cast<HalvoroWindows::MainPage>(page->ActivateInstance());
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(instance->RootView(), nullptr);
}

TEST_F(ActivationExportsTest, OtherNamesGiveNoFactoryAndRecordTheName) {
  // The names differ from a served one by case, by a trailing blank, by class or by being empty,
  // so the comparison has to be exact and over the full length.
  for (std::u16string_view name : {u"halvorowindows.MainPage", u"HalvoroWindows.MainPage ", u"HalvoroWindows.App",
                                   u"Vellicor.ReactPackageProvider", u""}) {
    std::shared_ptr<platform::IActivationFactory> factory;
    ASSERT_EQ(GetFactory(u"HalvoroWindows.XamlMetaDataProvider", &factory), platform::S_OK);  // so the null is set by the call
    EXPECT_EQ(GetFactory(name, &factory), platform::CLASS_E_CLASSNOTAVAILABLE) << platform::ToUtf8(name);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(platform::LastRecordedError().message(), name);
  }
  // The name is valid and 23 is its exact length, which leaves the null out pointer as the one
  // reason for failure.
  EXPECT_EQ(DllGetActivationFactory(u"HalvoroWindows.MainPage", 23, nullptr), platform::E_POINTER);
}

TEST_F(ActivationExportsTest, BothClassesAreActivatableByName) {
  // Activation by name ends in the same page constructor as the export, so it needs the
  // application first too.
  MakeApp();
  EXPECT_NE(std::dynamic_pointer_cast<HalvoroWindows::XamlMetaDataProvider>(
                platform::ActivateInstance(u"HalvoroWindows.XamlMetaDataProvider")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<HalvoroWindows::MainPage>(platform::ActivateInstance(u"HalvoroWindows.MainPage")),
            nullptr);
}

// Records the modules a provider adds.
class RecordingPackageBuilder final : public reactnative::IReactPackageBuilder {
 public:
  // Copies the name, since a view need not outlive the call, and drops the module callback. Call
  // order and duplicates are kept.
  void AddModule(std::u16string_view name, reactnative::ReactModuleProvider) override { modules.emplace_back(name); }
  std::vector<std::u16string> modules;
};

TEST_F(ActivationExportsTest, TheHostsProviderAddsTheModulesOfItsRegistrationList) {
  HalvoroWindows::ReactPackageProvider provider;
  // Runs before either registration below exists, so the list is still empty.
  RecordingPackageBuilder empty;
  provider.CreatePackage(empty);
  EXPECT_TRUE(empty.modules.empty()) << "the host declares no native modules";

  auto noModule = [](reactnative::IReactModuleBuilder&) { return std::shared_ptr<platform::IInspectable>(); };
  // Constructing a registration enters its name in the list. The provider object made earlier
  // reports both afterwards, so the list is read on each CreatePackage call, in construction
  // order.
  HalvoroWindows::ModuleRegistration first(u"First", noModule);
  HalvoroWindows::ModuleRegistration second(u"Second", noModule);
  RecordingPackageBuilder builder;
  provider.CreatePackage(builder);
  EXPECT_EQ(builder.modules, (std::vector<std::u16string>{u"First", u"Second"}));
}

// Without the fake registrations, the community classes come from their libraries.
class CommunityLibrariesTest : public ::testing::Test {};

TEST_F(CommunityLibrariesTest, EachCommunityProviderComesFromItsLibraryAndAddsNoModule) {
  // Called before a class name is resolved; the returned path itself is not needed here.
  apphost_test::BuiltPackageFolder();
  for (auto className : HalvoroWindows::kCommunityPackageProviders) {
    SCOPED_TRACE(platform::ToUtf8(className));
    auto provider = HalvoroWindows::CreatePackageProvider(className);
    ASSERT_NE(provider, nullptr);
    RecordingPackageBuilder builder;
    provider->CreatePackage(builder);
    EXPECT_TRUE(builder.modules.empty());
  }
}

TEST_F(CommunityLibrariesTest, ACommunityLibraryServesOnlyItsOwnClass) {
  apphost_test::BuiltPackageFolder();
  // libRNSVG.so is found for this name, but does not know the class.
  EXPECT_EQ(CodeOf([] { HalvoroWindows::CreatePackageProvider(u"RNSVG.OtherProvider"); }),
            platform::CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
