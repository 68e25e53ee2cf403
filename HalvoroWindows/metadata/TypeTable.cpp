// The type table, its routines and the enumeration values.
#include <algorithm>
#include <array>

#include "HalvoroWindows/MainPage.h"
#include "HalvoroWindows/XamlReactApplication.h"
#include "HalvoroWindows/metadata/EnumerationParse.h"
#include "HalvoroWindows/metadata/TypeTables.h"
#include "HalvoroWindows/metadata/XamlUserType.h"
#include "reactnative/ReactPackageProvider.h"
#include "reactnative/app/ReactRootView.h"
#include "xaml/Boxing.h"
#include "xaml/ResourceDictionary.h"
#include "xaml/Vector.h"
#include "xaml/winui/ControlsResourcesVersion.h"
#include "xaml/winui/TreeViewNode.h"
#include "xaml/winui/XamlControlsResources.h"

namespace HalvoroWindows {
namespace {

using xaml::TypeKind;

// The activators fill the activator column of the table. XamlUserType::ActivateInstance calls them
// through a plain function pointer, so each takes no argument and returns its object as the common
// Object pointer.
Object ActivateMainPage() { return MainPage::Create(); }
Object ActivateReactRootView() { return std::make_shared<reactnative::ReactRootView>(); }
Object ActivateReactApplication() { return std::make_shared<XamlReactApplication>(); }
Object ActivateTreeViewNode() { return std::make_shared<xaml::winui::TreeViewNode>(); }
Object ActivateXamlControlsResources() { return std::make_shared<xaml::winui::XamlControlsResources>(); }

// Reached from XamlUserType::AddToMap through the row's mapAdd pointer. The instance arrives
// untyped, so it is converted to the concrete dictionary class before the insert.
void AddToXamlControlsResources(const Object& instance, const Object& key, const Object& value) {
  platform::As<xaml::winui::XamlControlsResources>(instance)->Insert(key, value);
}

Object ControlsResourcesVersionFromString(const XamlUserType& type, std::u16string_view value) {
  // The parsed number is cast before boxing, so the box is made from a ControlsResourcesVersion
  // and not from a bare integer.
  return xaml::Box(static_cast<xaml::winui::ControlsResourcesVersion>(ParseEnumeration(type.EnumValues(), value)));
}

// Both the vector and the item are converted to the element type's interfaces, since
// XamlUserType::AddToVector hands them over untyped. The package provider version below works the
// same way with its own element type.
void AddToTreeViewNodeVector(const Object& instance, const Object& item) {
  platform::As<xaml::IVector<xaml::winui::TreeViewNode>>(instance)->Append(platform::As<xaml::winui::TreeViewNode>(item));
}

void AddToPackageProviderVector(const Object& instance, const Object& item) {
  platform::As<xaml::IVector<reactnative::IReactPackageProvider>>(instance)->Append(
      platform::As<reactnative::IReactPackageProvider>(item));
}

// Only the name and the flag of such a row take effect. XamlTypeInfoProvider::CreateXamlType sees
// kSystemType and passes just the name to XamlSystemBaseType, which reports the primitive kind
// whatever the kind here says.
constexpr TypeRow System(std::u16string_view name) {
  return {.fullName = name, .kind = TypeKind::Metadata, .flags = kSystemType};
}

constexpr std::array kTypeRows = {
    System(u"Int32"),
    System(u"String"),
    System(u"Object"),
    System(u"Boolean"),
    TypeRow{.fullName = u"System.Enum", .baseTypeName = u"System.ValueType"},
    TypeRow{.fullName = u"System.Delegate", .baseTypeName = u"Object"},
    TypeRow{.fullName = u"System.ValueType", .baseTypeName = u"Object"},
    TypeRow{.fullName = u"HalvoroWindows.MainPage",
            .activator = ActivateMainPage,
            .baseTypeName = u"Windows.UI.Xaml.Controls.Page",
            .kind = TypeKind::Custom,
            .flags = kLocalType},
    TypeRow{.fullName = u"System.MulticastDelegate", .baseTypeName = u"System.Delegate"},
    System(u"Windows.UI.Xaml.Application"),
    System(u"Windows.UI.Xaml.Media.Brush"),
    System(u"Windows.UI.Xaml.Controls.Grid"),
    System(u"Windows.UI.Xaml.Controls.Page"),
    System(u"Windows.UI.Xaml.Controls.Panel"),
    System(u"Windows.UI.Xaml.DependencyObject"),
    System(u"Windows.UI.Xaml.ResourceDictionary"),
    TypeRow{.fullName = u"Microsoft.ReactNative.ReactRootView",
            .activator = ActivateReactRootView,
            .baseTypeName = u"Windows.UI.Xaml.Controls.Grid"},
    System(u"Windows.UI.Xaml.Controls.UserControl"),
    TypeRow{.fullName = u"Microsoft.ReactNative.ReactNativeHost", .baseTypeName = u"Object", .flags = kReturnTypeStub},
    TypeRow{.fullName = u"Microsoft.UI.Xaml.Controls.IconSource",
            .baseTypeName = u"Windows.UI.Xaml.DependencyObject",
            .flags = kBindable},
    TypeRow{.fullName = u"Microsoft.ReactNative.ReactApplication",
            .activator = ActivateReactApplication,
            .baseTypeName = u"Windows.UI.Xaml.Application"},
    TypeRow{.fullName = u"Microsoft.ReactNative.JSValueArgWriter",
            .baseTypeName = u"System.MulticastDelegate",
            .flags = kReturnTypeStub},
    TypeRow{.fullName = u"Microsoft.UI.Xaml.Controls.TreeViewNode",
            .activator = ActivateTreeViewNode,
            .baseTypeName = u"Windows.UI.Xaml.DependencyObject",
            .flags = kBindable},
    TypeRow{.fullName = u"Microsoft.ReactNative.ReactInstanceSettings", .baseTypeName = u"Object", .flags = kReturnTypeStub},
    TypeRow{.fullName = u"Microsoft.ReactNative.IReactPackageProvider"},
    TypeRow{.fullName = u"Microsoft.UI.Xaml.Controls.XamlControlsResources",
            .activator = ActivateXamlControlsResources,
            .mapAdd = AddToXamlControlsResources,
            .baseTypeName = u"Windows.UI.Xaml.ResourceDictionary"},
    TypeRow{.fullName = u"Microsoft.UI.Xaml.Controls.ControlsResourcesVersion",
            .fromString = ControlsResourcesVersionFromString,
            .baseTypeName = u"System.Enum"},
    TypeRow{.fullName = kTreeViewNodeVectorName, .collectionAdd = AddToTreeViewNodeVector, .flags = kReturnTypeStub},
    TypeRow{.fullName = kPackageProviderVectorName, .collectionAdd = AddToPackageProviderVector, .flags = kReturnTypeStub},
};

// Evaluated at compile time by the assertion below. Equal neighbours pass, as with String and
// Object at 6 characters each; only a longer name before a shorter one fails.
constexpr bool SortedByNameLength() {
  for (std::size_t i = 1; i < kTypeRows.size(); ++i) {
    if (kTypeRows[i - 1].fullName.size() > kTypeRows[i].fullName.size()) return false;
  }
  return true;
}
// FindTypeRow runs a binary search on the length, so a misplaced row could be missed at run time.
// This turns such a mistake into a build error.
static_assert(SortedByNameLength(), "a lookup scans only the rows of the name's length");
// Ties the two shared name constants to the end of the table, where their 81 and 85 characters put
// them. A new row with a longer name has to go after them, and this check must then change too.
static_assert(kTypeRows[kTypeRows.size() - 2].fullName == kTreeViewNodeVectorName &&
                  kTypeRows[kTypeRows.size() - 1].fullName == kPackageProviderVectorName,
              "the two vector rows have the longest names");

// The type name must match the fullName of a type row exactly, because XamlUserType's constructor
// picks its values by comparing the two strings. A mismatch raises no error; the type just lacks
// that value.
constexpr std::array kEnumValueRows = {
    EnumValueRow{u"Microsoft.UI.Xaml.Controls.ControlsResourcesVersion", u"Version1", 1},
    EnumValueRow{u"Microsoft.UI.Xaml.Controls.ControlsResourcesVersion", u"Version2", 2},
};

}  // namespace

// The span views a constant array with static storage, so it and references to its rows stay valid
// for the whole run. XamlUserType relies on this when it keeps a reference to its row.
std::span<const TypeRow> TypeRows() { return kTypeRows; }

std::span<const EnumValueRow> EnumValueRows() { return kEnumValueRows; }

// Finds the first row of the wanted length by binary search, then compares names until the length
// changes. "Object" starts at String, the first row of length 6, and matches on the next one.
// "Double" fails on both and stops at Boolean, of length 7, giving null. An empty name also gives
// null, as the first row already has 5 characters.
const TypeRow* FindTypeRow(std::u16string_view fullName) {
  auto byLength = [](const TypeRow& row, std::size_t length) { return row.fullName.size() < length; };
  auto row = std::lower_bound(kTypeRows.begin(), kTypeRows.end(), fullName.size(), byLength);
  for (; row != kTypeRows.end() && row->fullName.size() == fullName.size(); ++row) {
    if (row->fullName == fullName) return &*row;
  }
  return nullptr;
}

}  // namespace HalvoroWindows
