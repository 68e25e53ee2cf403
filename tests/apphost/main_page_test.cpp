// MainPage: its markup from the package folder, the root view it keeps, and the binding to the
// application's React Native host.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "HalvoroWindows/MainPage.h"
#include "HalvoroWindows/metadata/XamlMetaDataProvider.h"
#include "xaml/Application.h"
#include "xaml/Errors.h"
#include "xaml/Frame.h"

namespace {

using apphost_test::CodeOf;
using HalvoroWindows::MainPage;

// Constructs the host's page against different package folders and applications and checks what it
// ends up holding. Construction loads MainPage.xaml, receives the root view through Connect and
// binds it to the current App's host, so an application has to exist first. A fault in one of
// these stages comes out of MainPage::Create as its own error code. The shipped markup is also
// compared with the shipped bundle, since the two must agree on the component name.
class MainPageTest : public apphost_test::AppHostTest {};

// Reads bytes without newline translation. A file that cannot be opened gives an empty string, not
// an error, so callers have to check the content.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Holds the opening tag alone; a test appends the body and the closing tag.
constexpr char kPageStart[] =
    R"(<Page x:Class="HalvoroWindows.MainPage" xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation")"
    R"( xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml" xmlns:react="using:Microsoft.ReactNative">)";

TEST_F(MainPageTest, TheShippedMarkupGivesARootViewBoundToTheApplicationsHost) {
  auto app = MakeApp();
  auto page = MainPage::Create();
  auto view = page->RootView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(page->Content(), std::shared_ptr<platform::IInspectable>(view));
  EXPECT_EQ(view->ReactNativeHost(), app->Host());
  EXPECT_TRUE(app->Host()->IsInstanceLoaded());
  EXPECT_TRUE(view->IsShowingComponent());
  // The name actually shown equals the markup's, so the component name was set before the view was
  // started.
  EXPECT_EQ(view->ShownComponentName(), view->ComponentName());
}

TEST_F(MainPageTest, TheShippedMarkupNamesTheComponentThatTheBundleRegisters) {
  auto bundle = ReadFile(apphost_test::BuiltPackageFolder() / "index.windows.bundle");
  std::smatch registered;
  // Group 1 is the text between single quotes in the first registerComponent call. The match
  // refers into the bundle string, which therefore has to stay alive until the comparison.
  ASSERT_TRUE(std::regex_search(bundle, registered, std::regex(R"(registerComponent\(\s*'([^']+)')")));

  MakeApp();
  auto page = MainPage::Create();
  EXPECT_EQ(platform::ToUtf8(page->RootView()->ComponentName()), registered[1].str());
}

TEST_F(MainPageTest, MissingMarkupFailsTheConstruction) {
  // The app is made while the normal folder is in place, so the failure below belongs to the
  // page's markup and not to the start.
  MakeApp();
  apphost_test::TemporaryPackageFolder emptyPackage;
  EXPECT_EQ(CodeOf([] { MainPage::Create(); }), xaml::E_FILE_NOT_FOUND);
}

TEST_F(MainPageTest, MarkupWithoutTheRootViewFailsTheConstruction) {
  MakeApp();
  apphost_test::TemporaryPackageFolder package;
  package.Write("MainPage.xaml", std::string(kPageStart) + R"(<react:ReactRootView x:ConnectionId="3" ComponentName="Halvoro"/></Page>)");
  // The element has connection id 3, which Connect ignores, so the page's root view is still null
  // when the page needs it.
  EXPECT_EQ(CodeOf([] { MainPage::Create(); }), platform::E_POINTER);
}

// An application that answers metadata like the host but is not the host's App.
class OtherApplication final : public xaml::Application, public xaml::IXamlMetadataProvider {
 public:
  // Forwards to the host's real metadata so that the markup loads normally. What remains different
  // is the application's class, which the page checks when it looks for the host.
  std::shared_ptr<xaml::IXamlType> GetXamlType(const xaml::TypeName& type) override { return metadata_.GetXamlType(type); }
  std::shared_ptr<xaml::IXamlType> GetXamlType(std::u16string_view name) override { return metadata_.GetXamlType(name); }
  std::vector<xaml::XmlnsDefinition> GetXmlnsDefinitions() override { return {}; }

 private:
  HalvoroWindows::XamlMetaDataProvider metadata_;
};

TEST_F(MainPageTest, AnApplicationThatIsNotTheHostsAppFailsTheConstruction) {
  xaml::Application::Make<OtherApplication>();
  EXPECT_EQ(CodeOf([] { MainPage::Create(); }), platform::E_NOINTERFACE);
}

TEST_F(MainPageTest, OnlyConnectionTwoReplacesTheRootView) {
  MakeApp();
  auto page = MainPage::Create();
  auto original = page->RootView();

  // The object has the right type, so it is the id alone that makes Connect ignore it.
  page->Connect(3, std::make_shared<reactnative::ReactRootView>());
  EXPECT_EQ(page->RootView(), original);

  auto replacement = std::make_shared<reactnative::ReactRootView>();
  page->Connect(2, replacement);
  EXPECT_EQ(page->RootView(), replacement);

  // For id 2 the target is converted to a root view, and another element type is refused.
  EXPECT_EQ(CodeOf([&] { page->Connect(2, std::make_shared<xaml::Frame>()); }), platform::E_NOINTERFACE);
  // The page has no binding connectors, not even for the id it does handle.
  EXPECT_EQ(page->GetBindingConnector(2, replacement), nullptr);
}

}  // namespace
