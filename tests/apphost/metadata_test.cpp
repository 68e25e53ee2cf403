// The host's type metadata: the tables as lookups see them, the type and member objects, the
// caches, and the rule for asking the libraries' metadata providers.
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "HalvoroWindows/metadata/TypeTables.h"
#include "HalvoroWindows/metadata/XamlMetaDataProvider.h"
#include "HalvoroWindows/metadata/XamlSystemBaseType.h"
#include "HalvoroWindows/metadata/XamlTypeInfoProvider.h"
#include "HalvoroWindows/metadata/XamlUserType.h"
#include "platform/foundation/Activation.h"
#include "reactnative/app/ReactRootView.h"
#include "xaml/Boxing.h"
#include "xaml/LibraryMetadataProviders.h"
#include "xaml/Vector.h"
#include "xaml/winui/ControlsResourcesVersion.h"
#include "xaml/winui/TreeViewNode.h"
#include "xaml/winui/XamlControlsResources.h"

namespace {

using apphost_test::CodeOf;
using apphost_test::FakeXamlType;
using HalvoroWindows::XamlTypeInfoProvider;
using HalvoroWindows::XamlUserType;
using platform::hstring;

// Checks type and member lookup against tables written out by hand, then uses the objects found to
// create, read, change and fill real instances. A lookup first looks for a cached object, then for
// a table row. Names without a row, and rows marked as stubs, go to the two libraries' metadata
// providers, React Native before controls. Types are cached weakly and members strongly, so
// several tests hold a type in a local to keep its identity. The last group replaces the
// libraries' answers and reads back which names they were asked.
constexpr char16_t kReactNativeHost[] = u"Microsoft.ReactNative.ReactNativeHost";

class MetadataTest : public apphost_test::AppHostTest {
 protected:
  // The framework makes a new fixture object for each test, so the caches start empty and a type
  // held by one test cannot affect another.
  std::shared_ptr<XamlTypeInfoProvider> provider_ = std::make_shared<XamlTypeInfoProvider>();
};

// What the type table must say, written out row by row.
struct ExpectedType {
  const char16_t* name;
  const char16_t* baseType;  // empty: none
  // A system row knows its name and nothing more. The flags after this one are not compared for
  // such rows, since asking for them is an error.
  bool system;
  // Marks a type of the host itself; its UnderlyingType has kind Custom, where other user types
  // have Metadata.
  bool local;
  // A stub exists so that members can name it as their type. Lookups ask the libraries first and
  // fall back to this row.
  bool stub;
  bool bindable;
  // False means that ActivateInstance fails with E_NOTIMPL.
  bool constructible;
  bool collection;
  bool dictionary;
};

// Written by hand instead of being derived from the real table, so an accidental change there
// shows up here. The order carries no meaning, because rows are looked up by name.
const ExpectedType kExpectedTypes[] = {
    {u"Int32", u"", true, false, false, false, false, false, false},
    {u"String", u"", true, false, false, false, false, false, false},
    {u"Object", u"", true, false, false, false, false, false, false},
    {u"Boolean", u"", true, false, false, false, false, false, false},
    {u"System.Enum", u"System.ValueType", false, false, false, false, false, false, false},
    {u"System.Delegate", u"Object", false, false, false, false, false, false, false},
    {u"System.ValueType", u"Object", false, false, false, false, false, false, false},
    {u"HalvoroWindows.MainPage", u"Windows.UI.Xaml.Controls.Page", false, true, false, false, true, false, false},
    {u"System.MulticastDelegate", u"System.Delegate", false, false, false, false, false, false, false},
    {u"Windows.UI.Xaml.Application", u"", true, false, false, false, false, false, false},
    {u"Windows.UI.Xaml.Media.Brush", u"", true, false, false, false, false, false, false},
    {u"Windows.UI.Xaml.Controls.Grid", u"", true, false, false, false, false, false, false},
    {u"Windows.UI.Xaml.Controls.Page", u"", true, false, false, false, false, false, false},
    {u"Windows.UI.Xaml.Controls.Panel", u"", true, false, false, false, false, false, false},
    {u"Windows.UI.Xaml.DependencyObject", u"", true, false, false, false, false, false, false},
    {u"Windows.UI.Xaml.ResourceDictionary", u"", true, false, false, false, false, false, false},
    {u"Microsoft.ReactNative.ReactRootView", u"Windows.UI.Xaml.Controls.Grid", false, false, false, false, true, false, false},
    {u"Windows.UI.Xaml.Controls.UserControl", u"", true, false, false, false, false, false, false},
    {u"Microsoft.ReactNative.ReactNativeHost", u"Object", false, false, true, false, false, false, false},
    {u"Microsoft.UI.Xaml.Controls.IconSource", u"Windows.UI.Xaml.DependencyObject", false, false, false, true, false, false, false},
    {u"Microsoft.ReactNative.ReactApplication", u"Windows.UI.Xaml.Application", false, false, false, false, true, false, false},
    {u"Microsoft.ReactNative.JSValueArgWriter", u"System.MulticastDelegate", false, false, true, false, false, false, false},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"Windows.UI.Xaml.DependencyObject", false, false, false, true, true, false, false},
    {u"Microsoft.ReactNative.ReactInstanceSettings", u"Object", false, false, true, false, false, false, false},
    {u"Microsoft.ReactNative.IReactPackageProvider", u"", false, false, false, false, false, false, false},
    {u"Microsoft.UI.Xaml.Controls.XamlControlsResources", u"Windows.UI.Xaml.ResourceDictionary", false, false, false, false, true, false, true},
    {u"Microsoft.UI.Xaml.Controls.ControlsResourcesVersion", u"System.Enum", false, false, false, false, false, false, false},
    {u"Windows.Foundation.Collections.IVector`1<Microsoft.UI.Xaml.Controls.TreeViewNode>", u"", false, false, true, false, false, true, false},
    {u"Windows.Foundation.Collections.IVector`1<Microsoft.ReactNative.IReactPackageProvider>", u"", false, false, true, false, false, true, false},
};

TEST_F(MetadataTest, EveryTableRowIsReachableByFullNameAndByTypeName) {
  // Equal sizes close the gap the loop leaves open: a row added to the real table without an
  // expectation would otherwise go unnoticed.
  ASSERT_EQ(HalvoroWindows::TypeRows().size(), std::size(kExpectedTypes));
  for (const auto& expected : kExpectedTypes) {
    SCOPED_TRACE(platform::ToUtf8(expected.name));
    auto type = provider_->GetXamlTypeByName(expected.name);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->FullName(), expected.name);
    // The kind passed is Metadata even for system rows, which report Primitive themselves, so the
    // lookup goes by name. The same object comes back because type still holds it.
    EXPECT_EQ(provider_->GetXamlTypeByType({expected.name, xaml::TypeKind::Metadata}), type);

    if (expected.system) {
      EXPECT_NE(std::dynamic_pointer_cast<HalvoroWindows::XamlSystemBaseType>(type), nullptr);
      EXPECT_EQ(type->UnderlyingType(), (xaml::TypeName{expected.name, xaml::TypeKind::Primitive}));
      // The remaining questions would end in E_NOTIMPL for a system type.
      continue;
    }
    auto userType = std::dynamic_pointer_cast<XamlUserType>(type);
    ASSERT_NE(userType, nullptr);
    EXPECT_EQ(userType->IsLocalType(), expected.local);
    EXPECT_EQ(userType->IsReturnTypeStub(), expected.stub);
    EXPECT_EQ(type->IsBindable(), expected.bindable);
    EXPECT_EQ(type->IsConstructible(), expected.constructible);
    EXPECT_EQ(type->IsCollection(), expected.collection);
    EXPECT_EQ(type->IsDictionary(), expected.dictionary);
    EXPECT_FALSE(type->IsMarkupExtension());
    EXPECT_FALSE(type->IsArray());
    // Even the two vector types report no item type; an item is checked when it is added.
    EXPECT_EQ(type->ItemType(), nullptr);
    EXPECT_EQ(type->KeyType(), nullptr);
    EXPECT_EQ(type->BoxedType(), nullptr);
    EXPECT_EQ(type->ContentProperty(), nullptr);
    // For example, HalvoroWindows.MainPage gives Custom and Microsoft.ReactNative.ReactRootView
    // gives Metadata.
    EXPECT_EQ(type->UnderlyingType(),
              (xaml::TypeName{expected.name, expected.local ? xaml::TypeKind::Custom : xaml::TypeKind::Metadata}));
    auto base = type->BaseType();
    // Wrapping the pointer in a view compares the text, so an empty literal is recognised by its
    // length and not by its address.
    if (std::u16string_view(expected.baseType).empty()) {
      EXPECT_EQ(base, nullptr);
    } else {
      ASSERT_NE(base, nullptr);
      // Bases are themselves rows of the table, so a chain can be followed by name: System.Enum
      // leads to System.ValueType and that to Object.
      EXPECT_EQ(base->FullName(), expected.baseType);
    }
  }
}

TEST_F(MetadataTest, NamesWithoutARowGiveNull) {
  // Near misses: a shortened name, another case, a trailing blank and one character too many. The
  // libraries have been given no answers in this test, so they do not turn a miss into a hit.
  for (std::u16string_view name : {u"", u"Int3", u"int32", u"Int32 ", u"Microsoft.ReactNative.ReactRootViewX",
                                   u"Windows.Foundation.Collections.IVector`1<Microsoft.UI.Xaml.Controls.TreeViewNode>>"}) {
    EXPECT_EQ(provider_->GetXamlTypeByName(name), nullptr) << platform::ToUtf8(name);
  }
}

// The table rows must be sorted by name length, since a lookup only compares names of equal length.
TEST_F(MetadataTest, TypeRowsAreSortedByNameLengthWithTheVectorsLast) {
  auto rows = HalvoroWindows::TypeRows();
  // Equal lengths are allowed, as with the Grid and Page controls, whose names both have 29
  // characters.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].fullName.size(), rows[i].fullName.size());
  // The two vector names differ only in their argument, which has 39 characters here and 43 in the
  // last row, so sorting by length fixes their order as well.
  EXPECT_EQ(rows[rows.size() - 2].fullName, u"Windows.Foundation.Collections.IVector`1<Microsoft.UI.Xaml.Controls.TreeViewNode>");
  EXPECT_EQ(rows[rows.size() - 1].fullName,
            u"Windows.Foundation.Collections.IVector`1<Microsoft.ReactNative.IReactPackageProvider>");
}

TEST_F(MetadataTest, SystemTypesAnswerOnlyTheirNames) {
  auto type = provider_->GetXamlTypeByName(u"Windows.UI.Xaml.Controls.Page");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->FullName(), u"Windows.UI.Xaml.Controls.Page");
  EXPECT_EQ(type->UnderlyingType().Kind, xaml::TypeKind::Primitive);

  // Stands in for collection, key and item alike, since the expected refusal does not depend on
  // what is passed.
  auto object = std::make_shared<xaml::winui::TreeViewNode>();
  // Keeping each call as a closure lets the loop catch its error separately, so one refusal does
  // not hide the others.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"BaseType", [&] { type->BaseType(); }},
      {"ContentProperty", [&] { type->ContentProperty(); }},
      {"IsArray", [&] { type->IsArray(); }},
      {"IsCollection", [&] { type->IsCollection(); }},
      {"IsConstructible", [&] { type->IsConstructible(); }},
      {"IsDictionary", [&] { type->IsDictionary(); }},
      {"IsMarkupExtension", [&] { type->IsMarkupExtension(); }},
      {"IsBindable", [&] { type->IsBindable(); }},
      {"ItemType", [&] { type->ItemType(); }},
      {"KeyType", [&] { type->KeyType(); }},
      {"BoxedType", [&] { type->BoxedType(); }},
      {"ActivateInstance", [&] { type->ActivateInstance(); }},
      {"CreateFromString", [&] { type->CreateFromString(u"x"); }},
      {"GetMember", [&] { type->GetMember(u"Content"); }},
      {"AddToVector", [&] { type->AddToVector(object, object); }},
      {"AddToMap", [&] { type->AddToMap(object, object, object); }},
      {"RunInitializer", [&] { type->RunInitializer(); }},
  };
  for (const auto& [name, operation] : operations) EXPECT_EQ(CodeOf(operation), platform::E_NOTIMPL) << name;
}

// What the member table must say, written out row by row.
struct ExpectedMember {
  const char16_t* owner;
  const char16_t* name;
  // A full type name, which can itself be a stub row, as with the host and the settings. Such a
  // member type is resolved like any other name.
  const char16_t* type;
  // True means that there is no setter, and SetValue fails with E_NOTIMPL.
  bool readOnly;
  // Independent of readOnly: Depth is both, while Parent is read-only without being a dependency
  // property.
  bool dependencyProperty;
};

// A member is listed under the type that declares it, and its name is unique only within that
// owner.
const ExpectedMember kExpectedMembers[] = {
    {u"Microsoft.ReactNative.ReactRootView", u"ComponentName", u"String", false, false},
    {u"Microsoft.ReactNative.ReactRootView", u"ReactNativeHost", u"Microsoft.ReactNative.ReactNativeHost", false, false},
    {u"Microsoft.ReactNative.ReactRootView", u"IsPerspectiveEnabled", u"Boolean", false, false},
    {u"Microsoft.ReactNative.ReactRootView", u"InitialProps", u"Microsoft.ReactNative.JSValueArgWriter", false, false},
    {u"Microsoft.UI.Xaml.Controls.IconSource", u"Foreground", u"Windows.UI.Xaml.Media.Brush", false, true},
    {u"Microsoft.ReactNative.ReactApplication", u"UseDeveloperSupport", u"Boolean", false, false},
    {u"Microsoft.ReactNative.ReactApplication", u"JavaScriptBundleFile", u"String", false, false},
    {u"Microsoft.ReactNative.ReactApplication", u"InstanceSettings", u"Microsoft.ReactNative.ReactInstanceSettings", false, false},
    {u"Microsoft.ReactNative.ReactApplication", u"BundleAppId", u"String", false, false},
    {u"Microsoft.ReactNative.ReactApplication", u"Host", u"Microsoft.ReactNative.ReactNativeHost", true, false},
    {u"Microsoft.ReactNative.ReactApplication", u"PackageProviders",
     u"Windows.Foundation.Collections.IVector`1<Microsoft.ReactNative.IReactPackageProvider>", true, false},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"IsExpanded", u"Boolean", false, true},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"HasUnrealizedChildren", u"Boolean", false, false},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"Content", u"Object", false, true},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"Children",
     u"Windows.Foundation.Collections.IVector`1<Microsoft.UI.Xaml.Controls.TreeViewNode>", true, false},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"Depth", u"Int32", true, true},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"HasChildren", u"Boolean", true, true},
    {u"Microsoft.UI.Xaml.Controls.TreeViewNode", u"Parent", u"Microsoft.UI.Xaml.Controls.TreeViewNode", true, false},
    {u"Microsoft.UI.Xaml.Controls.XamlControlsResources", u"ControlsResourcesVersion",
     u"Microsoft.UI.Xaml.Controls.ControlsResourcesVersion", false, true},
};

TEST_F(MetadataTest, EveryMemberIsFoundByShortAndByLongName) {
  // As with the types, the size check catches a member added to the real table without an
  // expectation.
  ASSERT_EQ(HalvoroWindows::MemberRows().size(), std::size(kExpectedMembers));
  for (const auto& expected : kExpectedMembers) {
    SCOPED_TRACE(platform::ToUtf8(expected.name));
    auto owner = provider_->GetXamlTypeByName(expected.owner);
    ASSERT_NE(owner, nullptr);
    auto member = owner->GetMember(expected.name);
    ASSERT_NE(member, nullptr);
    // Both routes must end at one cached object. The long name is the owner, a dot and the short
    // name, such as Microsoft.ReactNative.ReactRootView.ComponentName.
    EXPECT_EQ(provider_->GetMemberByLongName(hstring(expected.owner) + u"." + expected.name), member);
    EXPECT_EQ(member->Name(), expected.name);
    EXPECT_EQ(member->IsReadOnly(), expected.readOnly);
    EXPECT_EQ(member->IsDependencyProperty(), expected.dependencyProperty);
    // No member in the table is attachable, and none reports a target type.
    EXPECT_FALSE(member->IsAttachable());
    EXPECT_EQ(member->TargetType(), nullptr);
    ASSERT_NE(member->Type(), nullptr);
    EXPECT_EQ(member->Type()->FullName(), expected.type);
  }
}

TEST_F(MetadataTest, UnknownMembersGiveNull) {
  auto rootView = provider_->GetXamlTypeByName(u"Microsoft.ReactNative.ReactRootView");
  // Member names are case-sensitive.
  EXPECT_EQ(rootView->GetMember(u"componentName"), nullptr);
  EXPECT_EQ(rootView->GetMember(u"Foreground"), nullptr);  // another type's member
  EXPECT_EQ(provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactRootView.Missing"), nullptr);
  // The short name exists, but the owner in front of it does not.
  EXPECT_EQ(provider_->GetMemberByLongName(u"Contoso.Widget.ComponentName"), nullptr);
  // Without a dot there is no owner to look in, so a bare member name is a miss and not an error.
  EXPECT_EQ(provider_->GetMemberByLongName(u"ComponentName"), nullptr);
  // A miss is not cached: the real member is still found afterwards.
  EXPECT_NE(provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactRootView.ComponentName"), nullptr);
}

TEST_F(MetadataTest, MembersAreCachedForTheProvidersLife) {
  auto first = provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactRootView.ComponentName");
  // A weak pointer watches the member without keeping it alive, so what survives the reset below
  // is held by the provider.
  std::weak_ptr<xaml::IXamlMember> weak = first;
  first.reset();
  EXPECT_FALSE(weak.expired());
  // Locking yields the original object, so equality rules out that the member was made a second
  // time.
  EXPECT_EQ(provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactRootView.ComponentName"), weak.lock());
}

TEST_F(MetadataTest, TheSameNameWhileHeldGivesTheSameObjectAndIsMadeAgainOnceDropped) {
  auto first = provider_->GetXamlTypeByName(u"Microsoft.ReactNative.ReactRootView");
  EXPECT_EQ(provider_->GetXamlTypeByName(u"Microsoft.ReactNative.ReactRootView"), first);
  EXPECT_EQ(provider_->GetXamlTypeByType({u"Microsoft.ReactNative.ReactRootView", xaml::TypeKind::Metadata}), first);

  // After the reset nothing in the test owns the type. Types differ from members here: code that
  // depends on a type's identity must hold it.
  std::weak_ptr<xaml::IXamlType> weak = first;
  first.reset();
  EXPECT_TRUE(weak.expired());  // the cache does not keep it alive
  // An expired cache entry must count as a miss, so that the type is built again from its row.
  EXPECT_NE(provider_->GetXamlTypeByName(u"Microsoft.ReactNative.ReactRootView"), nullptr);
}

TEST_F(MetadataTest, MembersGetAndSetTheirProperty) {
  auto view = std::make_shared<reactnative::ReactRootView>();
  auto componentName = provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactRootView.ComponentName");
  // The setter unboxes to the property's exact type, so the text has to be boxed as an hstring.
  componentName->SetValue(view, xaml::Box(hstring(u"Halvoro")));
  EXPECT_EQ(view->ComponentName(), u"Halvoro");
  EXPECT_EQ(xaml::Unbox<hstring>(componentName->GetValue(view)), u"Halvoro");

  auto perspective = provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactRootView.IsPerspectiveEnabled");
  perspective->SetValue(view, xaml::Box(false));
  EXPECT_FALSE(view->IsPerspectiveEnabled());

  auto version = provider_->GetMemberByLongName(u"Microsoft.UI.Xaml.Controls.XamlControlsResources.ControlsResourcesVersion");
  auto resources = std::make_shared<xaml::winui::XamlControlsResources>();
  // The member takes the boxed enumeration value directly; the text form is needed only when the
  // value comes from markup.
  version->SetValue(resources, xaml::Box(xaml::winui::ControlsResourcesVersion::Version2));
  EXPECT_EQ(resources->ControlsResourcesVersion(), xaml::winui::ControlsResourcesVersion::Version2);
}

TEST_F(MetadataTest, MemberAccessFailsCleanly) {
  auto view = std::make_shared<reactnative::ReactRootView>();
  auto node = std::make_shared<xaml::winui::TreeViewNode>();
  auto componentName = provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactRootView.ComponentName");
  auto depth = provider_->GetMemberByLongName(u"Microsoft.UI.Xaml.Controls.TreeViewNode.Depth");
  auto host = provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactApplication.Host");

  EXPECT_EQ(CodeOf([&] { depth->SetValue(node, xaml::Box(std::int32_t{3})); }), platform::E_NOTIMPL);
  // The object is of the wrong class and the value is null, yet the code is still E_NOTIMPL, so
  // the absence of a setter is decided before either is looked at.
  EXPECT_EQ(CodeOf([&] { host->SetValue(view, nullptr); }), platform::E_NOTIMPL);
  // The target is checked against the member's owner: a tree node is not a root view.
  EXPECT_EQ(CodeOf([&] { componentName->GetValue(node); }), platform::E_NOINTERFACE);
  // Here the target fits but the boxed value has the wrong type.
  EXPECT_EQ(CodeOf([&] { componentName->SetValue(view, xaml::Box(true)); }), platform::E_NOINTERFACE);
  // The refused write must leave the property as it was.
  EXPECT_EQ(view->ComponentName(), u"");
}

TEST_F(MetadataTest, TypesWithoutARoutineFailCleanly) {
  // This type has a row and a member but no routine to create, fill or parse it.
  auto iconSource = provider_->GetXamlTypeByName(u"Microsoft.UI.Xaml.Controls.IconSource");
  auto node = std::make_shared<xaml::winui::TreeViewNode>();
  EXPECT_EQ(CodeOf([&] { iconSource->ActivateInstance(); }), platform::E_NOTIMPL);
  EXPECT_EQ(CodeOf([&] { iconSource->AddToVector(node, node); }), platform::E_NOTIMPL);
  EXPECT_EQ(CodeOf([&] { iconSource->AddToMap(node, node, node); }), platform::E_NOTIMPL);
  EXPECT_EQ(CodeOf([&] { iconSource->CreateFromString(u"x"); }), platform::E_NOTIMPL);
  // The absent routines do not affect member lookup.
  EXPECT_EQ(iconSource->GetMember(u"Foreground")->Name(), u"Foreground");
}

TEST_F(MetadataTest, RoutinesCreateAndFillInstances) {
  auto nodeType = provider_->GetXamlTypeByName(u"Microsoft.UI.Xaml.Controls.TreeViewNode");
  auto parent = platform::As<xaml::winui::TreeViewNode>(nodeType->ActivateInstance());
  auto child = nodeType->ActivateInstance();

  // The value is the parent's live collection and not a copy, so adding through the metadata
  // changes the parent itself.
  auto children = nodeType->GetMember(u"Children")->GetValue(parent);
  auto vectorType = provider_->GetXamlTypeByName(HalvoroWindows::kTreeViewNodeVectorName);
  vectorType->AddToVector(children, child);
  EXPECT_EQ(parent->Children()->Size(), 1u);
  // Adding to the collection also links the child back to its parent.
  EXPECT_EQ(nodeType->GetMember(u"Parent")->GetValue(child), std::shared_ptr<platform::IInspectable>(parent));
  // The child lies one level below its parent, and Depth is computed without a setter being
  // called.
  EXPECT_EQ(xaml::Unbox<std::int32_t>(nodeType->GetMember(u"Depth")->GetValue(child)), 1);
  EXPECT_TRUE(xaml::Unbox<bool>(nodeType->GetMember(u"HasChildren")->GetValue(parent)));
  // The item must be a TreeViewNode.
  EXPECT_EQ(CodeOf([&] { vectorType->AddToVector(children, std::make_shared<reactnative::ReactRootView>()); }),
            platform::E_NOINTERFACE);

  auto resourcesType = provider_->GetXamlTypeByName(u"Microsoft.UI.Xaml.Controls.XamlControlsResources");
  auto resources = resourcesType->ActivateInstance();
  auto key = xaml::Box(hstring(u"Accent"));
  resourcesType->AddToMap(resources, key, child);
  // The key is boxed a second time, so the entry is found by the key's value and not by its
  // address.
  EXPECT_EQ(platform::As<xaml::winui::XamlControlsResources>(resources)->Lookup(xaml::Box(hstring(u"Accent"))), child);
}

TEST_F(MetadataTest, PackageProvidersMemberIsTheApplicationsList) {
  auto app = MakeApp();
  auto member = provider_->GetMemberByLongName(u"Microsoft.ReactNative.ReactApplication.PackageProviders");
  // The member wraps the application's own provider list in the vector interface, which markup and
  // metadata code can then fill.
  auto vector = platform::As<xaml::IVector<reactnative::IReactPackageProvider>>(member->GetValue(app));
  EXPECT_EQ(vector->Size(), 7u);
  auto vectorType = provider_->GetXamlTypeByName(HalvoroWindows::kPackageProviderVectorName);
  // The eighth entry shows up in the app's list, so the vector writes through to it.
  vectorType->AddToVector(vector, std::make_shared<apphost_test::TaggedPackageProvider>(u"Extra.ReactPackageProvider"));
  EXPECT_EQ(app->PackageProviders().size(), 8u);
  EXPECT_EQ(CodeOf([&] { vectorType->AddToVector(vector, std::make_shared<xaml::winui::TreeViewNode>()); }),
            platform::E_NOINTERFACE);
}

// --- the libraries' metadata providers ---

TEST_F(MetadataTest, AStubIsAnsweredByTheFirstConstructibleOtherAnswer) {
  // The flag given to the fake type says whether it is constructible. This library knows the name
  // but cannot construct the type, so the search goes on to the controls library.
  xaml::SetLibraryMetadataAnswer(xaml::kReactNativeMetadataProviderClass,
                                 [](std::u16string_view name) { return std::make_shared<FakeXamlType>(hstring(name), false); });
  auto controlsAnswer = std::make_shared<FakeXamlType>(kReactNativeHost, true);
  xaml::SetLibraryMetadataAnswer(xaml::kControlsMetadataProviderClass, [controlsAnswer](std::u16string_view) { return controlsAnswer; });

  // The lookup returns the other library's object itself, not a wrapper around it.
  EXPECT_EQ(provider_->GetXamlTypeByName(kReactNativeHost), controlsAnswer);
}

TEST_F(MetadataTest, TheFirstConstructibleAnswerEndsTheQuestions) {
  auto reactNativeAnswer = std::make_shared<FakeXamlType>(kReactNativeHost, true);
  xaml::SetLibraryMetadataAnswer(xaml::kReactNativeMetadataProviderClass, [reactNativeAnswer](std::u16string_view) { return reactNativeAnswer; });
  // This library would also give a constructible type; the check on its questions below shows that
  // it is not consulted.
  xaml::SetLibraryMetadataAnswer(xaml::kControlsMetadataProviderClass,
                                 [](std::u16string_view name) { return std::make_shared<FakeXamlType>(hstring(name), true); });

  EXPECT_EQ(provider_->GetXamlTypeByType({kReactNativeHost, xaml::TypeKind::Metadata}), reactNativeAnswer);
  // The questions are recorded in order. One entry means the library was asked once, by full name,
  // although the lookup went by TypeName.
  EXPECT_EQ(xaml::LibraryMetadataQuestions(xaml::kReactNativeMetadataProviderClass), std::vector<hstring>{kReactNativeHost});
  EXPECT_TRUE(xaml::LibraryMetadataQuestions(xaml::kControlsMetadataProviderClass).empty());
}

TEST_F(MetadataTest, WithoutAConstructibleAnswerOurOwnStubRowAnswers) {
  xaml::SetLibraryMetadataAnswer(xaml::kReactNativeMetadataProviderClass,
                                 [](std::u16string_view name) { return std::make_shared<FakeXamlType>(hstring(name), false); });

  // React Native answers with a type that is not constructible, and the controls library has no
  // answer set, so neither result replaces the row.
  auto type = provider_->GetXamlTypeByName(kReactNativeHost);
  auto ours = std::dynamic_pointer_cast<XamlUserType>(type);
  ASSERT_NE(ours, nullptr) << "the other provider knew the type, but not as constructible";
  EXPECT_TRUE(ours->IsReturnTypeStub());
  // The controls library was still asked, since a type that is not constructible does not end the
  // search.
  EXPECT_EQ(xaml::LibraryMetadataQuestions(xaml::kControlsMetadataProviderClass), std::vector<hstring>{kReactNativeHost});
}

TEST_F(MetadataTest, ATypeWithoutARowTakesTheLastAnswerEvenIfNotConstructible) {
  // Held for the whole test, which keeps the weak cache entry valid for the second lookup.
  auto controlsAnswer = std::make_shared<FakeXamlType>(u"Contoso.Widget", false);
  xaml::SetLibraryMetadataAnswer(xaml::kReactNativeMetadataProviderClass,
                                 [](std::u16string_view name) { return std::make_shared<FakeXamlType>(hstring(name), false); });
  xaml::SetLibraryMetadataAnswer(xaml::kControlsMetadataProviderClass, [controlsAnswer](std::u16string_view) { return controlsAnswer; });

  // Both libraries answer with types that are not constructible, and the later answer replaces the
  // earlier one. With no row to fall back on, it becomes the result.
  EXPECT_EQ(provider_->GetXamlTypeByName(u"Contoso.Widget"), controlsAnswer);
  // Cached under the answer's own name while held.
  EXPECT_EQ(provider_->GetXamlTypeByName(u"Contoso.Widget"), controlsAnswer);
  // Two lookups but one question: the second was served from the cache.
  EXPECT_EQ(xaml::LibraryMetadataQuestions(xaml::kControlsMetadataProviderClass).size(), 1u);
}

TEST_F(MetadataTest, ATypeNobodyKnowsIsNullNotAnError) {
  // An unknown name is an ordinary outcome for callers, who must check for null.
  EXPECT_EQ(provider_->GetXamlTypeByName(u"Contoso.Widget"), nullptr);
  EXPECT_EQ(xaml::LibraryMetadataQuestions(xaml::kReactNativeMetadataProviderClass), std::vector<hstring>{u"Contoso.Widget"});
}

TEST_F(MetadataTest, OwnTypesThatAreNoStubsAreNeverHandedToOtherProviders) {
  // Would answer any name with a constructible type, so a lookup that wrongly left the table would
  // come back as a fake.
  xaml::SetLibraryMetadataAnswer(xaml::kReactNativeMetadataProviderClass,
                                 [](std::u16string_view name) { return std::make_shared<FakeXamlType>(hstring(name), true); });
  for (std::u16string_view name : {u"HalvoroWindows.MainPage", u"Microsoft.ReactNative.ReactRootView", u"Int32"}) {
    auto byName = provider_->GetXamlTypeByName(name);
    // The lookup by TypeName takes its own entry point, so the rule is checked there as well, here
    // with kind Custom.
    auto byType = provider_->GetXamlTypeByType({hstring(name), xaml::TypeKind::Custom});
    EXPECT_EQ(std::dynamic_pointer_cast<FakeXamlType>(byName), nullptr) << platform::ToUtf8(name);
    EXPECT_EQ(std::dynamic_pointer_cast<FakeXamlType>(byType), nullptr) << platform::ToUtf8(name);
  }
  // Checks more than the results: the libraries were not even asked.
  EXPECT_TRUE(xaml::LibraryMetadataQuestions(xaml::kReactNativeMetadataProviderClass).empty());
  EXPECT_TRUE(xaml::LibraryMetadataQuestions(xaml::kControlsMetadataProviderClass).empty());
}

TEST_F(MetadataTest, OtherProvidersThatCannotBeActivatedFailTheLookupThatNeedsThem) {
  // With the registration gone, activating the controls provider falls through to the package
  // folder, which the next block empties.
  platform::UnregisterActivatableClass(xaml::kControlsMetadataProviderClass);
  {
    apphost_test::TemporaryPackageFolder emptyPackage;  // no library of that name either
    // A row that is no stub is answered from the table, so it works without the libraries.
    EXPECT_NE(provider_->GetXamlTypeByName(u"Microsoft.ReactNative.ReactRootView"), nullptr);
    // A stub needs them. The activation error is passed on, and the stub row does not silently
    // take over.
    EXPECT_EQ(CodeOf([&] { provider_->GetXamlTypeByName(kReactNativeHost); }), platform::CLASS_E_CLASSNOTAVAILABLE);
  }
  // Runs after the block has ended, so the temporary folder is gone and the providers are
  // registered again. The same provider object must then succeed, which means a failed activation
  // is not remembered.
  xaml::RegisterLibraryMetadataProviders();
  EXPECT_NE(provider_->GetXamlTypeByName(kReactNativeHost), nullptr);  // retried once they can be
}

TEST_F(MetadataTest, XamlMetaDataProviderAnswersThroughItsTypeInfoProvider) {
  HalvoroWindows::XamlMetaDataProvider provider;
  auto type = provider.GetXamlType(u"HalvoroWindows.MainPage");
  ASSERT_NE(type, nullptr);
  // Both overloads share one type info provider and so one cache; with separate ones the pointers
  // would differ.
  EXPECT_EQ(provider.GetXamlType({u"HalvoroWindows.MainPage", xaml::TypeKind::Custom}), type);
  EXPECT_EQ(type->UnderlyingType(), (xaml::TypeName{u"HalvoroWindows.MainPage", xaml::TypeKind::Custom}));
  EXPECT_TRUE(provider.GetXmlnsDefinitions().empty());
}

}  // namespace
