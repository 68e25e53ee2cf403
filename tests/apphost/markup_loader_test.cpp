// Loading page markup: which elements are created and connected, in what order, how attributes
// become member values, and how bad markup and bad resource names fail.
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "xaml/Application.h"
#include "xaml/ComponentConnector.h"
#include "xaml/Errors.h"
#include "xaml/MarkupLoader.h"
#include "xaml/Page.h"
#include "xaml/winui/TreeViewNode.h"
#include "xaml/winui/XamlControlsResources.h"
#include "reactnative/app/ReactRootView.h"

namespace {

using apphost_test::CodeOf;
using platform::hstring;

// Loads small page bodies and records what the loader hands to the page. The fixture writes a body
// between fixed start and end tags into a temporary package folder, makes a RecordingPage and
// calls LoadComponent with that file's address. The loader creates elements through the
// application's metadata, sets their members and calls Connect for those with a connection id, and
// the page keeps id and object in call order. Failures are compared by code, and the last test
// checks the mapping from address to path by itself.
class RecordingPage final : public xaml::Page, public xaml::IComponentConnector {
 public:
  void Connect(std::int32_t id, const std::shared_ptr<platform::IInspectable>& target) override {
    connections.emplace_back(id, target);
  }
  std::shared_ptr<xaml::IComponentConnector> GetBindingConnector(std::int32_t,
                                                                 const std::shared_ptr<platform::IInspectable>&) override {
    // These pages have no bindings, so there is no connector to offer.
    return nullptr;
  }
  // Owns the connected objects, because an element whose parent could not be created may have no
  // other owner once loading ends.
  std::vector<std::pair<std::int32_t, std::shared_ptr<platform::IInspectable>>> connections;
};

// Maps the react and muxc prefixes to the namespaces the bodies use. The Ignorable attribute names
// the d prefix, which lets the loader skip design-time elements.
constexpr char kOpen[] =
    R"(<Page xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation")"
    R"( xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml")"
    R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
    R"( xmlns:d="http://schemas.microsoft.com/expression/blend/2008" mc:Ignorable="d")"
    R"( xmlns:react="using:Microsoft.ReactNative" xmlns:muxc="using:Microsoft.UI.Xaml.Controls">)";
constexpr char kClose[] = "</Page>";

class MarkupLoaderTest : public apphost_test::AppHostTest {
 protected:
  void SetUp() override {
    AppHostTest::SetUp();
    MakeApp();  // the loader resolves types through the application's metadata
  }

  // Loads `body` between the page's start and end tags from a fresh package folder.
  std::shared_ptr<RecordingPage> Load(const std::string& body) {
    // Writes to the same name on each call, so a later body replaces the earlier one within a
    // test.
    package_.Write("Page.xaml", kOpen + body + kClose);
    auto page = std::make_shared<RecordingPage>();
    xaml::Application::LoadComponent(page, platform::app::Uri(u"ms-appx:///Page.xaml"));
    return page;
  }

  // Gives S_OK when the load succeeds, so a test that expects an error notices markup that was
  // accepted.
  platform::HRESULT LoadFails(const std::string& body) {
    return CodeOf([&] { Load(body); });
  }

  // As a fixture member it exists before SetUp runs and until the test is over, so the folder
  // covers both the making of the app and the loads.
  apphost_test::TemporaryPackageFolder package_;
};

TEST_F(MarkupLoaderTest, ConnectsCreatableElementsInMarkupOrderAndSetsTheirMembers) {
  // Only ids 5, 7 and 6 arrive. Id 9 sits in a property element, id 8 has an ignorable prefix, and
  // id 4 is a Grid, a system type the metadata cannot create. The view named NotNamed has no id.
  // The outer Grid is not created either, yet its children are still visited, and the attached
  // Grid.Row attribute is no error.
  auto page = Load(R"(
    <Grid x:Name="LayoutRoot">
      <react:ReactRootView x:ConnectionId="5" ComponentName="First" IsPerspectiveEnabled="False"/>
      <Grid.Resources><react:ReactRootView x:ConnectionId="9"/></Grid.Resources>
      <d:DesignOnly x:ConnectionId="8"/>
      <muxc:TreeViewNode x:ConnectionId="7" IsExpanded="true" Grid.Row="1"/>
      <Grid x:ConnectionId="4"/>
      <react:ReactRootView ComponentName="NotNamed"/>
      <muxc:XamlControlsResources x:ConnectionId="6" ControlsResourcesVersion="Version1, Version2"/>
    </Grid>)");

  ASSERT_EQ(page->connections.size(), 3u);
  EXPECT_EQ(page->connections[0].first, 5);
  auto view = platform::As<reactnative::ReactRootView>(page->connections[0].second);
  EXPECT_EQ(view->ComponentName(), u"First");
  EXPECT_FALSE(view->IsPerspectiveEnabled());

  // The order is that of the markup, not of the ids: 7 comes before 6.
  EXPECT_EQ(page->connections[1].first, 7);
  EXPECT_TRUE(platform::As<xaml::winui::TreeViewNode>(page->connections[1].second)->IsExpanded());

  EXPECT_EQ(page->connections[2].first, 6);
  // The attribute text is parsed as flags: Version1 is 1 and Version2 is 2, together 3.
  EXPECT_EQ(static_cast<int>(platform::As<xaml::winui::XamlControlsResources>(page->connections[2].second)->ControlsResourcesVersion()), 3);

  EXPECT_EQ(page->Content(), nullptr) << "the root's child, a Grid, could not be created";
}

TEST_F(MarkupLoaderTest, TheFirstCreatedChildOfTheRootIsThePagesContent) {
  auto page = Load(R"(<react:ReactRootView x:Name="Root" ComponentName="Halvoro"/>)");
  // x:Name alone does not lead to a Connect call; that takes a connection id.
  EXPECT_TRUE(page->connections.empty());
  auto view = std::dynamic_pointer_cast<reactnative::ReactRootView>(page->Content());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->ComponentName(), u"Halvoro");
}

TEST_F(MarkupLoaderTest, BadMarkupFails) {
  struct Case {
    const char* what;
    std::string body;
    platform::HRESULT code;
  };
  // Failures while a member is being set come out under the parse error code. Version3, for
  // example, gives E_INVALIDARG from the enumeration's own parser, but E_XAMLPARSEFAILED from the
  // loader.
  const std::vector<Case> cases = {
      {"unknown member", R"(<react:ReactRootView x:ConnectionId="2" ComponentNme="Halvoro"/>)", xaml::E_XAMLPARSEFAILED},
      {"markup extension", R"(<react:ReactRootView x:ConnectionId="2" ComponentName="{Binding Name}"/>)", xaml::E_XAMLPARSEFAILED},
      {"not a flag", R"(<react:ReactRootView x:ConnectionId="2" IsPerspectiveEnabled="maybe"/>)", xaml::E_XAMLPARSEFAILED},
      {"not an enumeration value", R"(<muxc:XamlControlsResources x:ConnectionId="2" ControlsResourcesVersion="Version3"/>)",
       xaml::E_XAMLPARSEFAILED},
      {"member type without a text form", R"(<react:ReactRootView x:ConnectionId="2" ReactNativeHost="Host"/>)",
       xaml::E_XAMLPARSEFAILED},
      {"connection id no number", R"(<react:ReactRootView x:ConnectionId="two"/>)", xaml::E_XAMLPARSEFAILED},
      {"malformed", R"(<react:ReactRootView x:ConnectionId="2">)", xaml::E_XAMLPARSEFAILED},
  };
  for (const auto& bad : cases) EXPECT_EQ(LoadFails(bad.body), bad.code) << bad.what;
}

TEST_F(MarkupLoaderTest, MissingFileAndNonConnectableComponentsFail) {
  auto page = std::make_shared<RecordingPage>();
  EXPECT_EQ(CodeOf([&] { xaml::Application::LoadComponent(page, platform::app::Uri(u"ms-appx:///Missing.xaml")); }),
            xaml::E_FILE_NOT_FOUND);
  // An empty page is well-formed, so the second failure is due to the component: a plain Page does
  // not implement IComponentConnector.
  package_.Write("Page.xaml", std::string(kOpen) + kClose);
  EXPECT_EQ(CodeOf([&] { xaml::Application::LoadComponent(std::make_shared<xaml::Page>(), platform::app::Uri(u"ms-appx:///Page.xaml")); }),
            platform::E_INVALIDARG);
}

TEST_F(MarkupLoaderTest, ResourcesAreFilesOfThePackageFolderOnly) {
  // The mapping works on the address alone: neither file has been written to this folder.
  EXPECT_EQ(xaml::PackagePathOf(platform::app::Uri(u"ms-appx:///MainPage.xaml")), package_.Path() / "MainPage.xaml");
  EXPECT_EQ(xaml::PackagePathOf(platform::app::Uri(u"ms-appx:///Pages/Main.xaml")), package_.Path() / "Pages" / "Main.xaml");
  // Dot segments are refused as such and not resolved, so even ./Main.xaml fails although it would
  // stay in the folder. Empty segments, a trailing slash, a query, a backslash, a host name and
  // other schemes are refused too.
  for (std::u16string_view uri : {u"ms-appx:///../secret.xaml", u"ms-appx:///Pages/../../secret.xaml", u"ms-appx:///./Main.xaml",
                                  u"ms-appx:///", u"ms-appx:///Pages//Main.xaml", u"ms-appx:///Pages/", u"ms-appx:///Main.xaml?x=1",
                                  u"ms-appx:///..\\secret.xaml", u"ms-appx://other/Main.xaml", u"file:///etc/passwd",
                                  u"https://example.com/Main.xaml"}) {
    // The Uri is built inside the lambda, so a refusal by its constructor would count the same as
    // one by the path mapping.
    EXPECT_EQ(CodeOf([&] { xaml::PackagePathOf(platform::app::Uri(uri)); }), platform::E_INVALIDARG) << platform::ToUtf8(uri);
  }
}

}  // namespace
