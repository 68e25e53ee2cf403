// The member table and its getters and setters. A getter takes the instance as the member's owner
// type and returns the property boxed; a setter unboxes the value and writes the property.
// Read-only members have no setter.
#include <algorithm>
#include <array>

#include "HalvoroWindows/metadata/TypeTables.h"
#include "reactnative/ReactInstanceSettings.h"
#include "reactnative/ReactNativeHost.h"
#include "reactnative/app/ReactApplication.h"
#include "reactnative/app/ReactRootView.h"
#include "xaml/Boxing.h"
#include "xaml/Brush.h"
#include "xaml/Vector.h"
#include "xaml/winui/IconSource.h"
#include "xaml/winui/TreeViewNode.h"
#include "xaml/winui/XamlControlsResources.h"

namespace HalvoroWindows {
namespace {

using platform::As;
using platform::hstring;
using reactnative::ReactApplication;
using reactnative::ReactRootView;
using xaml::AsOrNull;
using xaml::Box;
using xaml::Unbox;
using xaml::winui::TreeViewNode;

// ReactRootView
Object GetComponentName(const Object& i) { return Box(As<ReactRootView>(i)->ComponentName()); }
// The instance is converted before the value is unboxed, so an instance of the wrong type fails
// with E_NOINTERFACE whatever the value is. The same order holds for the other setters that unbox.
void SetComponentName(const Object& i, const Object& v) { As<ReactRootView>(i)->ComponentName(Unbox<hstring>(v)); }
// The host is already an object, so it is returned as it is; Box is for plain values such as
// strings, booleans and numbers. The getters for the brush, the settings and the tree node's
// content follow the same rule.
Object GetReactNativeHost(const Object& i) { return As<ReactRootView>(i)->ReactNativeHost(); }
void SetReactNativeHost(const Object& i, const Object& v) {
  // An object-valued property is converted with AsOrNull instead of being unboxed; Foreground and
  // InstanceSettings do the same with their own types.
  As<ReactRootView>(i)->ReactNativeHost(AsOrNull<reactnative::ReactNativeHost>(v));
}
Object GetIsPerspectiveEnabled(const Object& i) { return Box(As<ReactRootView>(i)->IsPerspectiveEnabled()); }
void SetIsPerspectiveEnabled(const Object& i, const Object& v) { As<ReactRootView>(i)->IsPerspectiveEnabled(Unbox<bool>(v)); }
Object GetInitialProps(const Object& i) { return Box(As<ReactRootView>(i)->InitialProps()); }
void SetInitialProps(const Object& i, const Object& v) {
  // Null is not unboxed here but replaced by a default-constructed writer, so assigning null is a
  // way to drop the properties set earlier.
  As<ReactRootView>(i)->InitialProps(v ? Unbox<reactnative::JSValueArgWriter>(v) : reactnative::JSValueArgWriter());
}

// IconSource
Object GetForeground(const Object& i) { return As<xaml::winui::IconSource>(i)->Foreground(); }
void SetForeground(const Object& i, const Object& v) { As<xaml::winui::IconSource>(i)->Foreground(AsOrNull<xaml::Brush>(v)); }

// ReactApplication
Object GetUseDeveloperSupport(const Object& i) { return Box(As<ReactApplication>(i)->UseDeveloperSupport()); }
void SetUseDeveloperSupport(const Object& i, const Object& v) { As<ReactApplication>(i)->UseDeveloperSupport(Unbox<bool>(v)); }
Object GetJavaScriptBundleFile(const Object& i) { return Box(As<ReactApplication>(i)->JavaScriptBundleFile()); }
void SetJavaScriptBundleFile(const Object& i, const Object& v) {
  As<ReactApplication>(i)->JavaScriptBundleFile(Unbox<hstring>(v));
}
Object GetInstanceSettings(const Object& i) { return As<ReactApplication>(i)->InstanceSettings(); }
void SetInstanceSettings(const Object& i, const Object& v) {
  As<ReactApplication>(i)->InstanceSettings(AsOrNull<reactnative::ReactInstanceSettings>(v));
}
Object GetBundleAppId(const Object& i) { return Box(As<ReactApplication>(i)->BundleAppId()); }
void SetBundleAppId(const Object& i, const Object& v) { As<ReactApplication>(i)->BundleAppId(Unbox<hstring>(v)); }
Object GetHost(const Object& i) { return As<ReactApplication>(i)->Host(); }
// The list is reached through the instance settings, which are asked for anew on each call, so the
// result is not tied to settings that were in place earlier. Each call also makes a new
// VectorReference, so two reads give two different objects and must not be compared by identity.
Object GetPackageProviders(const Object& i) {
  auto settings = As<ReactApplication>(i)->InstanceSettings();
  return std::make_shared<xaml::VectorReference<reactnative::IReactPackageProvider>>(settings, settings->PackageProviders());
}

// TreeViewNode
Object GetIsExpanded(const Object& i) { return Box(As<TreeViewNode>(i)->IsExpanded()); }
void SetIsExpanded(const Object& i, const Object& v) { As<TreeViewNode>(i)->IsExpanded(Unbox<bool>(v)); }
Object GetHasUnrealizedChildren(const Object& i) { return Box(As<TreeViewNode>(i)->HasUnrealizedChildren()); }
void SetHasUnrealizedChildren(const Object& i, const Object& v) {
  As<TreeViewNode>(i)->HasUnrealizedChildren(Unbox<bool>(v));
}
Object GetContent(const Object& i) { return As<TreeViewNode>(i)->Content(); }
// The property is declared as Object, so the value is passed on just as it came, with neither
// conversion nor unboxing.
void SetContent(const Object& i, const Object& v) { As<TreeViewNode>(i)->Content(v); }
Object GetChildren(const Object& i) { return As<TreeViewNode>(i)->Children(); }
Object GetDepth(const Object& i) { return Box(As<TreeViewNode>(i)->Depth()); }
Object GetHasChildren(const Object& i) { return Box(As<TreeViewNode>(i)->HasChildren()); }
Object GetParent(const Object& i) { return As<TreeViewNode>(i)->Parent(); }

// XamlControlsResources
Object GetControlsResourcesVersion(const Object& i) {
  return Box(As<xaml::winui::XamlControlsResources>(i)->ControlsResourcesVersion());
}
void SetControlsResourcesVersion(const Object& i, const Object& v) {
  // The value is unboxed as the enumeration type itself, unlike the entries of an EnumValueMap,
  // which hold 32-bit integers.
  As<xaml::winui::XamlControlsResources>(i)->ControlsResourcesVersion(Unbox<xaml::winui::ControlsResourcesVersion>(v));
}

// These owner names are lookup keys. FindMemberRow compares them whole and with case, so a name
// spelled differently here than by the caller makes all members of that type impossible to find.
constexpr std::u16string_view kReactRootView = u"Microsoft.ReactNative.ReactRootView";
constexpr std::u16string_view kIconSource = u"Microsoft.UI.Xaml.Controls.IconSource";
constexpr std::u16string_view kReactApplication = u"Microsoft.ReactNative.ReactApplication";
constexpr std::u16string_view kTreeViewNode = u"Microsoft.UI.Xaml.Controls.TreeViewNode";
constexpr std::u16string_view kXamlControlsResources = u"Microsoft.UI.Xaml.Controls.XamlControlsResources";

// Makes the row of a property that can be read and written. The attachable flag is false and the
// target type empty because no row in this table describes an attached property. Swapping the two
// functions by mistake does not compile, since a getter takes one argument and a setter two.
constexpr MemberRow Member(std::u16string_view owner, std::u16string_view name, std::u16string_view type, bool dependency,
                           GetterFn getter, SetterFn setter) {
  return {.ownerName = owner, .name = name, .typeName = type, .readOnly = false, .dependencyProperty = dependency,
          .attachable = false, .targetTypeName = {}, .getter = getter, .setter = setter};
}

// Sets the readOnly flag and the null setter together, so the two cannot disagree in a row made
// here. Code that uses a row has to look at one of them before it calls the setter.
constexpr MemberRow ReadOnlyMember(std::u16string_view owner, std::u16string_view name, std::u16string_view type,
                                   bool dependency, GetterFn getter) {
  return {.ownerName = owner, .name = name, .typeName = type, .readOnly = true, .dependencyProperty = dependency,
          .attachable = false, .targetTypeName = {}, .getter = getter, .setter = nullptr};
}

// Both helpers return a MemberRow, which lets std::array deduce its element type and size, so a
// new member needs its accessors and one more row, with no count to update. The type name has to
// agree with what the accessors box and unbox: a "String" row goes with hstring, a "Boolean" row
// with bool. The boolean argument marks a dependency property, so it is true for Foreground and
// false for ComponentName.
constexpr std::array kMemberRows = {
    Member(kReactRootView, u"ComponentName", u"String", false, GetComponentName, SetComponentName),
    Member(kReactRootView, u"ReactNativeHost", u"Microsoft.ReactNative.ReactNativeHost", false, GetReactNativeHost,
           SetReactNativeHost),
    Member(kReactRootView, u"IsPerspectiveEnabled", u"Boolean", false, GetIsPerspectiveEnabled, SetIsPerspectiveEnabled),
    Member(kReactRootView, u"InitialProps", u"Microsoft.ReactNative.JSValueArgWriter", false, GetInitialProps,
           SetInitialProps),
    Member(kIconSource, u"Foreground", u"Windows.UI.Xaml.Media.Brush", true, GetForeground, SetForeground),
    Member(kReactApplication, u"UseDeveloperSupport", u"Boolean", false, GetUseDeveloperSupport, SetUseDeveloperSupport),
    Member(kReactApplication, u"JavaScriptBundleFile", u"String", false, GetJavaScriptBundleFile, SetJavaScriptBundleFile),
    Member(kReactApplication, u"InstanceSettings", u"Microsoft.ReactNative.ReactInstanceSettings", false,
           GetInstanceSettings, SetInstanceSettings),
    Member(kReactApplication, u"BundleAppId", u"String", false, GetBundleAppId, SetBundleAppId),
    ReadOnlyMember(kReactApplication, u"Host", u"Microsoft.ReactNative.ReactNativeHost", false, GetHost),
    ReadOnlyMember(kReactApplication, u"PackageProviders", kPackageProviderVectorName, false, GetPackageProviders),
    Member(kTreeViewNode, u"IsExpanded", u"Boolean", true, GetIsExpanded, SetIsExpanded),
    Member(kTreeViewNode, u"HasUnrealizedChildren", u"Boolean", false, GetHasUnrealizedChildren, SetHasUnrealizedChildren),
    Member(kTreeViewNode, u"Content", u"Object", true, GetContent, SetContent),
    ReadOnlyMember(kTreeViewNode, u"Children", kTreeViewNodeVectorName, false, GetChildren),
    ReadOnlyMember(kTreeViewNode, u"Depth", u"Int32", true, GetDepth),
    ReadOnlyMember(kTreeViewNode, u"HasChildren", u"Boolean", true, GetHasChildren),
    ReadOnlyMember(kTreeViewNode, u"Parent", u"Microsoft.UI.Xaml.Controls.TreeViewNode", false, GetParent),
    Member(kXamlControlsResources, u"ControlsResourcesVersion", u"Microsoft.UI.Xaml.Controls.ControlsResourcesVersion", true,
           GetControlsResourcesVersion, SetControlsResourcesVersion),
};

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole run and nothing is
// copied. Its order is that of the rows above.
std::span<const MemberRow> MemberRows() { return kMemberRows; }

// Scans the table from the start and needs both names to match, so two owners may have members of
// the same name. The owner must be the type that declares the member: "Depth" is found under the
// TreeViewNode name, but a name of a derived type finds nothing, as base types are not searched
// here. If a pair were entered twice, the first row would win.
const MemberRow* FindMemberRow(std::u16string_view ownerName, std::u16string_view memberName) {
  auto row = std::find_if(kMemberRows.begin(), kMemberRows.end(), [&](const MemberRow& member) {
    return member.ownerName == ownerName && member.name == memberName;
  });
  // An unknown pair gives null, which the caller has to check. Any other result points into the
  // static table, so it may be kept but not freed.
  return row == kMemberRows.end() ? nullptr : &*row;
}

}  // namespace HalvoroWindows
