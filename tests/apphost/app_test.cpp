// App: its React Native configuration, the package providers and their order, what stops the
// start, and navigation on launch and activation.
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "HalvoroWindows/App.h"
#include "HalvoroWindows/MainPage.h"
#include "HalvoroWindows/ReactPackageProvider.h"
#include "platform/foundation/Activation.h"
#include "xaml/ActivationArgs.h"
#include "xaml/Application.h"
#include "xaml/Boxing.h"
#include "xaml/Frame.h"
#include "xaml/Window.h"

namespace {

using apphost_test::CodeOf;
using apphost_test::TaggedPackageProvider;
using HalvoroWindows::App;
using platform::hstring;

class AppTest : public apphost_test::AppHostTest {};

std::u16string TagOf(const std::shared_ptr<reactnative::IReactPackageProvider>& provider) {
  auto tagged = std::dynamic_pointer_cast<TaggedPackageProvider>(provider);
  return tagged ? tagged->ClassName() : u"";
}

TEST_F(AppTest, ProvidersAreCommunityPackagesThenTheHostsOwnThenTheLibrarysLast) {
  auto app = MakeApp();
  const auto& providers = app->PackageProviders();
  // Five community providers, the host's own and the library's own make seven.
  ASSERT_EQ(providers.size(), 7u);
  EXPECT_EQ(TagOf(providers[0]), u"ReactNativeAsyncStorage.ReactPackageProvider");
  EXPECT_EQ(TagOf(providers[1]), u"CheckboxWindows.ReactPackageProvider");
  EXPECT_EQ(TagOf(providers[2]), u"ReactNativePicker.ReactPackageProvider");
  EXPECT_EQ(TagOf(providers[3]), u"RNScreens.ReactPackageProvider");
  EXPECT_EQ(TagOf(providers[4]), u"RNSVG.ReactPackageProvider");
  EXPECT_NE(std::dynamic_pointer_cast<HalvoroWindows::ReactPackageProvider>(providers[5]), nullptr);
  EXPECT_EQ(TagOf(providers[6]), u"Vellicor.ReactPackageProvider");
  // A count of one shows that building the list did not activate a class a second time.
  for (auto name : HalvoroWindows::kCommunityPackageProviders) EXPECT_EQ(providers_->Activations(name), 1);
  EXPECT_EQ(providers_->Activations(HalvoroWindows::kVellicorPackageProvider), 1);
}

TEST_F(AppTest, DeveloperFeaturesAreOffAndTheBundleHasNoExtension) {
  auto app = MakeApp();
  auto settings = app->InstanceSettings();
  EXPECT_EQ(app->JavaScriptBundleFile(), u"index.windows");
  // The bundle name is read from the app and from its instance settings, since the two must agree.
  EXPECT_EQ(settings->JavaScriptBundleFile(), u"index.windows");
  EXPECT_FALSE(settings->UseWebDebugger());
  EXPECT_FALSE(settings->UseFastRefresh());
  EXPECT_FALSE(settings->UseDeveloperSupport());
  // Everything else keeps the host's defaults.
  reactnative::ReactInstanceSettings defaults;
  EXPECT_EQ(settings->BundleRootPath(), defaults.BundleRootPath());
  EXPECT_EQ(settings->BundleAppId(), defaults.BundleAppId());
}

TEST_F(AppTest, AMissingCommunityLibraryStopsTheStart) {
  // Dropping the registration is not enough alone: an unregistered name is looked up in the
  // package folder's libraries, so the folder is swapped for an empty one as well.
  providers_->Remove(u"RNScreens.ReactPackageProvider");
  apphost_test::TemporaryPackageFolder emptyPackage;  // and no libRNScreens.so to fall back on

  // Separates a failure while App is being made from one that comes before the callback is
  // reached.
  bool callbackRan = false;
  auto code = CodeOf([&] {
    xaml::Application::Start([&](const xaml::ApplicationInitializationCallbackParams&) {
      callbackRan = true;
      xaml::Application::Make<App>();
    });
  });
  EXPECT_TRUE(callbackRan);
  // The error raised in the constructor passes through the callback and out of Start with its code
  // unchanged.
  EXPECT_EQ(code, platform::CLASS_E_CLASSNOTAVAILABLE);
  // A failed start must leave neither a current application nor a window behind.
  EXPECT_EQ(xaml::Application::Current(), nullptr);
  EXPECT_EQ(xaml::Window::Current(), nullptr);
  // RNSVG comes right after RNScreens in the provider order, so a count of zero means construction
  // ended at the first failure.
  EXPECT_EQ(providers_->Activations(u"RNSVG.ReactPackageProvider"), 0) << "the start went on past the missing provider";
  EXPECT_EQ(providers_->Activations(HalvoroWindows::kVellicorPackageProvider), 0);
}

TEST_F(AppTest, AProviderThatIsNoPackageProviderStopsTheStart) {
  // Frees the name so that it leads to the factory registered next.
  providers_->Remove(HalvoroWindows::kVellicorPackageProvider);
  platform::RegisterActivatableClass(std::u16string(HalvoroWindows::kVellicorPackageProvider), [] {
    // Activation itself succeeds with this type. The failure comes from converting the object to a
    // package provider, hence E_NOINTERFACE and not the class-not-available code.
    struct NotAProvider : platform::IInspectable {};
    struct Factory : platform::IActivationFactory {
      std::shared_ptr<platform::IInspectable> ActivateInstance() override { return std::make_shared<NotAProvider>(); }
    };
    return std::make_shared<Factory>();
  });
  EXPECT_EQ(CodeOf([&] { MakeApp(); }), platform::E_NOINTERFACE);
  EXPECT_EQ(xaml::Application::Current(), nullptr);
}

TEST_F(AppTest, LaunchNavigatesTheRootFrameToTheMainPageWithTheArguments) {
  auto app = MakeApp();
  app->OnLaunched(std::make_shared<xaml::LaunchActivatedEventArgs>(u"--profile work"));

  auto frame = std::dynamic_pointer_cast<xaml::Frame>(xaml::Window::Current()->Content());
  ASSERT_NE(frame, nullptr) << "the React Native base leaves a frame as the window's content";
  EXPECT_TRUE(xaml::Window::Current()->IsActivated());
  EXPECT_EQ(frame->NavigationCount(), 1);
  // Navigation names the page with kind Metadata, although the page's own metadata reports kind
  // Custom as its underlying type.
  EXPECT_EQ(frame->CurrentSourcePageType(), (xaml::TypeName{u"HalvoroWindows.MainPage", xaml::TypeKind::Metadata}));
  // The argument string travels as a boxed hstring, so a page has to unbox it with exactly that
  // type.
  EXPECT_EQ(xaml::Unbox<hstring>(frame->NavigationParameter()), u"--profile work");
  auto page = std::dynamic_pointer_cast<HalvoroWindows::MainPage>(frame->Content());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Frame(), frame);
  ASSERT_NE(page->RootView(), nullptr);
  // Launch hands the page no host; the page has to find the same one through the current
  // application.
  EXPECT_EQ(page->RootView()->ReactNativeHost(), app->Host());
}

TEST_F(AppTest, LaunchWithNoArgumentsPassesAnEmptyString) {
  auto app = MakeApp();
  app->OnLaunched(std::make_shared<xaml::LaunchActivatedEventArgs>());
  auto frame = platform::As<xaml::Frame>(xaml::Window::Current()->Content());
  // An empty argument string is still a boxed value. This keeps a launch apart from an activation,
  // where the parameter is null.
  ASSERT_TRUE(xaml::IsBoxed<hstring>(frame->NavigationParameter()));
  EXPECT_EQ(xaml::Unbox<hstring>(frame->NavigationParameter()), u"");
}

TEST_F(AppTest, ActivationWithExistingContentDoesNotNavigateAgain) {
  auto app = MakeApp();
  auto frame = std::make_shared<xaml::Frame>();
  // Existing content is what suppresses the navigation, so the frame has to be in the window
  // before OnActivated runs.
  xaml::Window::Current()->Content(frame);

  app->OnActivated(std::make_shared<xaml::ActivatedEventArgs>(xaml::ActivationKind::Protocol));
  EXPECT_EQ(xaml::Window::Current()->Content(), std::shared_ptr<platform::IInspectable>(frame));
  EXPECT_EQ(frame->NavigationCount(), 0);
  // The frame was left untouched, so it holds no page.
  EXPECT_EQ(frame->Content(), nullptr);
}

TEST_F(AppTest, ActivationOfAnEmptyWindowNavigatesWithoutAParameter) {
  auto app = MakeApp();
  app->OnActivated(std::make_shared<xaml::ActivatedEventArgs>(xaml::ActivationKind::Protocol));
  auto frame = std::dynamic_pointer_cast<xaml::Frame>(xaml::Window::Current()->Content());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->NavigationCount(), 1);
  // Activation arguments carry no launch string, and the page gets null instead of a boxed empty
  // string.
  EXPECT_EQ(frame->NavigationParameter(), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<HalvoroWindows::MainPage>(frame->Content()), nullptr);
}

TEST_F(AppTest, ActivationWithoutAWindowDoesNothing) {
  auto app = MakeApp();
  // Drops the window that came with the application, so OnActivated meets a null current window.
  // It must return quietly and must not make a new one.
  xaml::Window::ReleaseCurrent();
  app->OnActivated(std::make_shared<xaml::ActivatedEventArgs>(xaml::ActivationKind::File));
  EXPECT_EQ(xaml::Window::Current(), nullptr);
}

TEST_F(AppTest, LaunchFailsWhenTheArgumentsAreNoLaunchArguments) {
  auto app = MakeApp();
  // OnLaunched accepts the general argument type and converts it itself, so a wrong kind of object
  // fails at run time.
  EXPECT_EQ(CodeOf([&] { app->OnLaunched(std::make_shared<xaml::ActivatedEventArgs>(xaml::ActivationKind::File)); }),
            platform::E_NOINTERFACE);
}

TEST_F(AppTest, MetadataComesFromOneProviderMadeOnFirstUse) {
  auto app = MakeApp();
  EXPECT_TRUE(app->GetXmlnsDefinitions().empty());
  // Holding byName matters: the type cache keeps no object alive, and the pointer comparison below
  // is meaningful only while the first result exists. A provider made anew per call would give a
  // different object.
  auto byName = app->GetXamlType(u"Microsoft.ReactNative.ReactRootView");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(app->GetXamlType({u"Microsoft.ReactNative.ReactRootView", xaml::TypeKind::Metadata}), byName);
  EXPECT_EQ(app->GetXamlType(u"Contoso.Widget"), nullptr);
}

TEST_F(AppTest, TheWholeStartRunsUntilExit) {
  // Lives outside the callback so that the page can still be inspected after the application is
  // gone.
  std::shared_ptr<HalvoroWindows::MainPage> shown;
  xaml::Application::Start(
      [&](const xaml::ApplicationInitializationCallbackParams&) {
        xaml::Application::Make<App>();
        // Queued while the app is being made, but run by the dispatcher after the launch has
        // navigated, which is why the frame and its page can be read inside.
        xaml::Window::Current()->Dispatcher().RunAsync([&] {
          auto frame = platform::As<xaml::Frame>(xaml::Window::Current()->Content());
          shown = std::dynamic_pointer_cast<HalvoroWindows::MainPage>(frame->Content());
          // Ends the message loop; without it Start would not return to the checks below.
          xaml::Application::Current()->Exit();
        });
      },
      std::make_shared<xaml::LaunchActivatedEventArgs>(u"x"));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->RootView()->ComponentName(), u"Halvoro");
  EXPECT_EQ(xaml::Application::Current(), nullptr);
}

}  // namespace
