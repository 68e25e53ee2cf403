/*
 * Drives an application object, the host it creates and the root views bound to that host, without
 * a real window. Settings made on the application end up in one shared settings object, which the
 * host uses too. Creating the host loads nothing; binding a view to it does, and the view then
 * shows its component as long as it has a name, a host and a loaded instance. A counter raised by
 * the module provider shows how often an instance was really built.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "reactnative/app/ReactApplication.h"
#include "reactnative/app/ReactRootView.h"
#include "TestPackages.h"

namespace reactnative {
namespace {

using testing::MakeProvider;
using testing::TestModule;

// The counter rises when the module provider runs, which is once for each built instance. It is
// captured by reference, so the caller's int must outlive every load.
std::shared_ptr<IReactPackageProvider> CountingProvider(int& built) {
  return MakeProvider([&built](IReactPackageBuilder& packages) {
    packages.AddModule(u"M", [&built](IReactModuleBuilder&) {
      ++built;
      return std::make_shared<TestModule>();
    });
  });
}

TEST(ReactApplicationTest, PropertiesLiveInTheInstanceSettings) {
  ReactApplication app;
  // Fetched before the changes below, so the later checks prove that the application writes into
  // this same object and does not replace it.
  const auto settings = app.InstanceSettings();
  EXPECT_TRUE(settings->UseDeveloperSupport()) << "developer features are on until the app turns them off";
  EXPECT_TRUE(settings->UseWebDebugger());
  EXPECT_TRUE(settings->UseFastRefresh());

  app.JavaScriptBundleFile(u"index.windows");
  app.UseDeveloperSupport(false);
  app.BundleAppId(u"halvoro");
  app.PackageProviders().push_back(MakeProvider([](IReactPackageBuilder&) {}));

  EXPECT_EQ(settings->JavaScriptBundleFile(), u"index.windows");
  EXPECT_FALSE(settings->UseDeveloperSupport());
  EXPECT_EQ(app.BundleAppId(), u"halvoro");
  EXPECT_EQ(settings->PackageProviders().size(), 1u);
  // A null settings object is refused with an exception.
  EXPECT_THROW(app.InstanceSettings(nullptr), platform::PlatformError);
}

TEST(ReactApplicationTest, HostIsCreatedOnceWithTheAppSettingsAndNotLoadedYet) {
  ReactApplication app;
  int built = 0;
  app.PackageProviders().push_back(CountingProvider(built));

  const auto host = app.Host();
  EXPECT_EQ(app.Host(), host);
  EXPECT_EQ(host->InstanceSettings(), app.InstanceSettings());
  // Host() only creates the host; the module provider runs at LoadInstance.
  EXPECT_FALSE(host->IsInstanceLoaded());
  host->LoadInstance();
  EXPECT_EQ(built, 1);
  host->UnloadInstance();
}

class HookedApplication : public ReactApplication {
 public:
  int ensured = 0;

 protected:
  // Replaces the base behaviour without calling it, so the count shows that the launch path goes
  // through this virtual method.
  void EnsureRootFrame() override { ++ensured; }
};

TEST(ReactApplicationTest, LaunchAndActivationLeaveARootFrameOtherOverridesDoNothing) {
  ReactApplication app;
  int frames = 0;
  app.RootFrameHook([&] { ++frames; });
  const ReactApplication::EventArgs args = std::make_shared<TestModule>();
  app.OnLaunched(args);
  // Activation must cope with null arguments and still ask for a root frame.
  app.OnActivated(nullptr);
  app.OnFileActivated(args);
  app.OnSearchActivated(args);
  app.OnShareTargetActivated(args);
  app.OnFileOpenPickerActivated(args);
  app.OnFileSavePickerActivated(args);
  app.OnCachedFileUpdaterActivated(args);
  app.OnWindowCreated(args);
  app.OnBackgroundActivated(args);
  // One frame request comes from OnLaunched and one from OnActivated; the eight other overrides
  // must add none.
  EXPECT_EQ(frames, 2);

  HookedApplication hooked;
  hooked.OnLaunched(args);
  EXPECT_EQ(hooked.ensured, 1);

  ReactApplication bare;
  EXPECT_NO_THROW(bare.OnLaunched(args)) << "no hook set: nothing to do";
}

TEST(ReactRootViewTest, GettingAHostLoadsItsInstanceAndShowsTheComponent) {
  ReactApplication app;
  int built = 0;
  app.PackageProviders().push_back(CountingProvider(built));

  ReactRootView view;
  EXPECT_TRUE(view.IsPerspectiveEnabled());
  view.ComponentName(u"Halvoro");
  EXPECT_FALSE(view.IsShowingComponent()) << "no host yet";
  view.InitialProps([](JSValue& props) { props["theme"] = "dark"; });

  // Setting the host loads its instance before returning, so the checks below need no wait.
  view.ReactNativeHost(app.Host());
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(app.Host()->IsInstanceLoaded());
  EXPECT_EQ(view.ReactNativeHost(), app.Host());
  EXPECT_TRUE(view.IsShowingComponent());
  EXPECT_EQ(view.ShownComponentName(), u"Halvoro");
  EXPECT_EQ(view.ShownInitialProps(), (JSValue{{"theme", "dark"}}));

  ReactRootView second;
  // This view gets its host first and its name later, the reverse of the first view; either order
  // must end with the component shown.
  second.ReactNativeHost(app.Host());
  EXPECT_EQ(built, 1) << "an already loaded instance is not built again";
  EXPECT_FALSE(second.IsShowingComponent()) << "no component name";
  second.ComponentName(u"Halvoro");
  EXPECT_TRUE(second.IsShowingComponent());

  // Binding null detaches this view alone: the instance stays loaded and the second view keeps
  // showing.
  view.ReactNativeHost(nullptr);
  EXPECT_FALSE(view.IsShowingComponent());
  EXPECT_EQ(view.ShownComponentName(), u"");

  app.Host()->UnloadInstance();
  // The second view is still bound to the host, so this depends on the instance and not on the
  // binding.
  EXPECT_FALSE(second.IsShowingComponent()) << "the host's instance is gone";
}

TEST(ReactRootViewTest, AHostThatFailsToLoadLeavesTheViewUnbound) {
  auto host = std::make_shared<ReactNativeHost>();
  // The provider throws while the instance is being built, so the error surfaces inside the view's
  // host setter.
  host->InstanceSettings()->PackageProviders().push_back(MakeProvider([](IReactPackageBuilder&) {
    throw platform::PlatformError(platform::CLASS_E_CLASSNOTAVAILABLE, "RNSVG.ReactPackageProvider");
  }));
  ReactRootView view;
  view.ComponentName(u"Halvoro");
  EXPECT_THROW(view.ReactNativeHost(host), platform::PlatformError);
  // The setter must pass the exception on and also leave no host behind, otherwise the view would
  // look bound to a host that has no instance.
  EXPECT_EQ(view.ReactNativeHost(), nullptr);
  EXPECT_FALSE(view.IsShowingComponent());
}

}  // namespace
}  // namespace reactnative
