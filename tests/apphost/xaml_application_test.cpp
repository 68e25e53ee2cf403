// The XAML stand-in: application start and end, the dispatcher, the root frame, frame navigation,
// and the libraries' metadata provider stand-ins.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "HalvoroWindows/XamlReactApplication.h"
#include "platform/foundation/Activation.h"
#include "xaml/ActivationArgs.h"
#include "xaml/Application.h"
#include "xaml/Boxing.h"
#include "xaml/Frame.h"
#include "xaml/LibraryMetadataProviders.h"
#include "xaml/ResourceDictionary.h"
#include "xaml/Window.h"

namespace {

using apphost_test::CodeOf;
using platform::hstring;

// Records the overrides the framework calls, in order.
class RecordingApplication final : public xaml::Application {
 public:
  // The name is pushed before the cast, so the order of calls is on record even if reading the
  // arguments throws.
  void OnWindowCreated(const EventArgs& args) override {
    calls.push_back("OnWindowCreated");
    window = platform::As<xaml::WindowCreatedEventArgs>(args)->Window();
  }
  void OnLaunched(const EventArgs& args) override {
    calls.push_back("OnLaunched");
    arguments = platform::As<xaml::LaunchActivatedEventArgs>(args)->Arguments();
    // The throw comes last, so a failing launch has already recorded its call and its arguments.
    if (failLaunch) throw platform::PlatformError(platform::E_UNEXPECTED, "launch failed");
  }

  std::vector<std::string> calls;
  std::shared_ptr<xaml::Window> window;
  hstring arguments;
  // Set inside the initialization callback, on the object Make returns: the launch follows that
  // callback, so OnLaunched still sees the flag.
  bool failLaunch = false;
};

class XamlApplicationTest : public ::testing::Test {
 protected:
  // The current application is process-wide. A test that calls Make without Start would otherwise
  // leave its object behind, and the next test's Make would fail with E_ILLEGAL_METHOD_CALL.
  void TearDown() override { xaml::Application::Release(); }
};

TEST_F(XamlApplicationTest, StartCreatesTheWindowLaunchesThenRunsQueuedWorkUntilExit) {
  // Both locals are captured by reference down to the queued work, so they have to outlive Start.
  // Holding the application here also keeps its records readable after the framework has let go of
  // it.
  std::shared_ptr<RecordingApplication> app;
  std::vector<std::string> seenInWork;
  xaml::Application::Start(
      [&](const xaml::ApplicationInitializationCallbackParams&) {
        app = xaml::Application::Make<RecordingApplication>();
        // The work is queued before either override has run. It copies the calls when it executes,
        // so the copy holds both names if the launch came first and would be empty if the work ran
        // at once.
        xaml::Window::Current()->Dispatcher().RunAsync([&] {
          seenInWork = app->calls;
          xaml::Application::Current()->Exit();
        });
      },
      std::make_shared<xaml::LaunchActivatedEventArgs>(u"abc"));

  EXPECT_EQ(app->calls, (std::vector<std::string>{"OnWindowCreated", "OnLaunched"}));
  EXPECT_EQ(seenInWork, app->calls) << "queued work runs after the launch";
  EXPECT_EQ(app->arguments, u"abc");
  EXPECT_NE(app->window, nullptr);
  // The test still owns the object through its own pointer, so null here means that the
  // framework's slot was cleared, not that the application was destroyed.
  EXPECT_EQ(xaml::Application::Current(), nullptr) << "the framework released the application";
  EXPECT_EQ(xaml::Window::Current(), nullptr);
}

TEST_F(XamlApplicationTest, ExitFromAnotherThreadEndsTheApp) {
  xaml::Application::Start([](const xaml::ApplicationInitializationCallbackParams&) {
    xaml::Application::Make<RecordingApplication>();
    // Joining inside the callback puts Exit ahead of the launch and of any waiting in Start, so an
    // early request must not be lost. The result of Make is dropped, yet Current() has to find the
    // application from the second thread.
    std::thread([] { xaml::Application::Current()->Exit(); }).join();
  });
  EXPECT_EQ(xaml::Application::Current(), nullptr);
}

TEST_F(XamlApplicationTest, FailuresEndTheStartWithTheirCode) {
  struct Case {
    const char* what;
    xaml::ApplicationInitializationCallback callback;
    platform::HRESULT code;
  };
  // The cases fail at successive stages: in the callback, right after it, in the launch, and in
  // queued work.
  const std::vector<Case> cases = {
      {"callback fails",
       [](const auto&) { throw platform::PlatformError(platform::CLASS_E_CLASSNOTAVAILABLE, "RNSVG.ReactPackageProvider"); },
       platform::CLASS_E_CLASSNOTAVAILABLE},
      {"callback makes no application", [](const auto&) {}, platform::E_UNEXPECTED},
      {"launch fails", [](const auto&) { xaml::Application::Make<RecordingApplication>()->failLaunch = true; },
       platform::E_UNEXPECTED},
      {"queued work fails",
       [](const auto&) {
         xaml::Application::Make<RecordingApplication>();
         // This is thrown from the dispatcher after the callback has returned, and as a standard
         // exception, which must still come out as a platform code.
         xaml::Window::Current()->Dispatcher().RunAsync([] { throw std::invalid_argument("bad"); });
       },
       platform::E_INVALIDARG},
      {"start while running",
       [](const auto&) {
         xaml::Application::Make<RecordingApplication>();
         // The inner Start must be refused before its empty callback counts, since that alone
         // would give E_UNEXPECTED, as in the second case. Its exception then leaves the queued
         // work and ends the outer Start.
         xaml::Window::Current()->Dispatcher().RunAsync([] { xaml::Application::Start([](const auto&) {}); });
       },
       platform::E_ILLEGAL_METHOD_CALL},
  };
  // The cases share one test with no Release between them, so a failed Start has to clean up after
  // itself. A leftover application would make the next case's Make fail with E_ILLEGAL_METHOD_CALL
  // and hide the expected code.
  for (const auto& failure : cases) {
    EXPECT_EQ(CodeOf([&] { xaml::Application::Start(failure.callback); }), failure.code) << failure.what;
    EXPECT_EQ(xaml::Application::Current(), nullptr) << failure.what;
    EXPECT_EQ(xaml::Window::Current(), nullptr) << failure.what;
  }
}

TEST_F(XamlApplicationTest, OnlyOneApplicationObjectAtATime) {
  xaml::Application::Make<RecordingApplication>();
  EXPECT_EQ(CodeOf([] { xaml::Application::Make<RecordingApplication>(); }), platform::E_ILLEGAL_METHOD_CALL);
}

TEST_F(XamlApplicationTest, EnsureRootFrameFillsOnlyAnEmptyWindow) {
  xaml::EnsureRootFrame();  // no window: nothing to do

  auto window = xaml::Window::CreateCurrent();
  xaml::EnsureRootFrame();
  auto frame = std::dynamic_pointer_cast<xaml::Frame>(window->Content());
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(window->IsActivated());

  xaml::EnsureRootFrame();
  // Compares identity: a second call has to keep the very same frame, not put a new one in its
  // place.
  EXPECT_EQ(window->Content(), std::shared_ptr<platform::IInspectable>(frame));
}

TEST_F(XamlApplicationTest, TheReactApplicationLeavesARootFrameOnLaunch) {
  // Start is not used here, so the window it would supply is created by hand, before the launch
  // that needs somewhere to put the frame.
  auto window = xaml::Window::CreateCurrent();
  auto app = xaml::Application::Make<HalvoroWindows::XamlReactApplication>();
  app->OnLaunched(std::make_shared<xaml::LaunchActivatedEventArgs>());
  EXPECT_NE(std::dynamic_pointer_cast<xaml::Frame>(window->Content()), nullptr);
}

// An application whose metadata knows no type.
class EmptyMetadataApplication final : public xaml::Application, public xaml::IXamlMetadataProvider {
 public:
  std::shared_ptr<xaml::IXamlType> GetXamlType(const xaml::TypeName&) override { return nullptr; }
  std::shared_ptr<xaml::IXamlType> GetXamlType(std::u16string_view) override { return nullptr; }
  std::vector<xaml::XmlnsDefinition> GetXmlnsDefinitions() override { return {}; }
};

TEST_F(XamlApplicationTest, NavigationToAnUnknownTypeFailsAndChangesNothing) {
  // With metadata present but empty, the navigation fails by returning false. Without a provider
  // it would throw, as the next test shows.
  xaml::Application::Make<EmptyMetadataApplication>();
  auto frame = std::make_shared<xaml::Frame>();
  EXPECT_FALSE(frame->Navigate({u"Contoso.Page", xaml::TypeKind::Metadata}, xaml::Box(hstring(u"p"))));
  EXPECT_EQ(frame->Content(), nullptr);
  EXPECT_EQ(frame->NavigationCount(), 0);
}

TEST_F(XamlApplicationTest, NavigationNeedsAnApplicationWithMetadata) {
  auto frame = std::make_shared<xaml::Frame>();
  EXPECT_EQ(CodeOf([&] { frame->Navigate({u"HalvoroWindows.MainPage", xaml::TypeKind::Metadata}); }), platform::E_UNEXPECTED);
  // The same code is expected for two causes: first no application at all, then one that does not
  // implement IXamlMetadataProvider.
  xaml::Application::Make<RecordingApplication>();
  EXPECT_EQ(CodeOf([&] { frame->Navigate({u"HalvoroWindows.MainPage", xaml::TypeKind::Metadata}); }), platform::E_UNEXPECTED);
}

TEST_F(XamlApplicationTest, LibraryMetadataProvidersAreActivatableAndRecordTheirQuestions) {
  xaml::RegisterLibraryMetadataProviders();
  // Clears the process-wide records, so that the question lists compared below start empty.
  xaml::ResetLibraryMetadataProviders();
  auto reactNative = platform::As<xaml::IXamlMetadataProvider>(platform::ActivateInstance(xaml::kReactNativeMetadataProviderClass));
  auto controls = platform::As<xaml::IXamlMetadataProvider>(platform::ActivateInstance(xaml::kControlsMetadataProviderClass));
  EXPECT_EQ(reactNative->GetXamlType(u"A.B"), nullptr);

  auto answer = std::make_shared<apphost_test::FakeXamlType>(u"A.B", true);
  xaml::SetLibraryMetadataAnswer(xaml::kControlsMetadataProviderClass, [answer](std::u16string_view) { return answer; });
  // Asks through the TypeName overload, and the question is still recorded under the plain name
  // "A.B".
  EXPECT_EQ(controls->GetXamlType({u"A.B", xaml::TypeKind::Metadata}), answer);
  EXPECT_EQ(reactNative->GetXamlType(u"A.B"), nullptr);
  // Repeated questions are kept, not merged: one was asked before the other library got its answer
  // and one after, and both returned null.
  EXPECT_EQ(xaml::LibraryMetadataQuestions(xaml::kReactNativeMetadataProviderClass), (std::vector<hstring>{u"A.B", u"A.B"}));
  EXPECT_EQ(xaml::LibraryMetadataQuestions(xaml::kControlsMetadataProviderClass), (std::vector<hstring>{u"A.B"}));
  EXPECT_TRUE(controls->GetXmlnsDefinitions().empty());
  // TearDown releases the application but does not reset the providers, so the answer set above is
  // removed here.
  xaml::ResetLibraryMetadataProviders();
}

TEST(ResourceDictionaryTest, TextKeysMatchByValueOtherKeysByIdentity) {
  xaml::ResourceDictionary dictionary;
  auto value = std::make_shared<xaml::Frame>();
  // Insert tells whether an entry was replaced: false for the new key, then true for a second box
  // with the same text. That replacement stores null and leaves the size at 1.
  EXPECT_FALSE(dictionary.Insert(xaml::Box(hstring(u"Key")), value));
  EXPECT_EQ(dictionary.Lookup(xaml::Box(hstring(u"Key"))), std::shared_ptr<platform::IInspectable>(value));
  EXPECT_TRUE(dictionary.Insert(xaml::Box(hstring(u"Key")), nullptr));
  EXPECT_EQ(dictionary.Size(), 1u);

  auto objectKey = std::make_shared<xaml::Frame>();
  dictionary.Insert(objectKey, value);
  EXPECT_TRUE(dictionary.HasKey(objectKey));
  // Another frame of the same type is a different key, because objects without text are compared
  // by identity.
  EXPECT_FALSE(dictionary.HasKey(std::make_shared<xaml::Frame>()));
  EXPECT_FALSE(dictionary.HasKey(xaml::Box(true)));
}

}  // namespace

namespace {

TEST(BoxingTest, TextInAnyFormIsBoxedAsPlatformText) {
  EXPECT_EQ(xaml::Unbox<platform::hstring>(xaml::Box(u"literal")), u"literal");
  EXPECT_EQ(xaml::Unbox<platform::hstring>(xaml::Box(std::u16string_view(u"view"))), u"view");
  // A character pointer converts implicitly to bool, so a wrongly chosen overload would box true
  // here. The failure shows that text was boxed and that "true" is not parsed; a null box gives
  // the same code.
  EXPECT_EQ(apphost_test::CodeOf([] { xaml::Unbox<bool>(xaml::Box(u"true")); }), platform::E_NOINTERFACE);
  EXPECT_EQ(apphost_test::CodeOf([] { xaml::Unbox<bool>(nullptr); }), platform::E_NOINTERFACE);
}

}  // namespace
