#pragma once
// The constant tables that describe every type and member the page markup and the application
// object use: the type table (sorted by name length, so a lookup by name compares only the rows
// whose name has the same length), the member table and the enumeration values.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/foundation/Inspectable.h"
#include "xaml/TypeName.h"

namespace HalvoroWindows {

class XamlUserType;

// Type flags.
inline constexpr std::uint32_t kLocalType = 0x1;
inline constexpr std::uint32_t kSystemType = 0x2;
inline constexpr std::uint32_t kReturnTypeStub = 0x4;
inline constexpr std::uint32_t kBindable = 0x8;
inline constexpr std::uint32_t kMarkupExtension = 0x10;

using Object = std::shared_ptr<platform::IInspectable>;
using ActivatorFn = Object (*)();
using CollectionAddFn = void (*)(const Object& instance, const Object& item);
using MapAddFn = void (*)(const Object& instance, const Object& key, const Object& value);
using FromStringFn = Object (*)(const XamlUserType& type, std::u16string_view value);
using GetterFn = Object (*)(const Object& instance);
using SetterFn = void (*)(const Object& instance, const Object& value);

struct TypeRow {
  std::u16string_view fullName = {};
  std::u16string_view contentPropertyName = {};  // empty: none
  ActivatorFn activator = nullptr;
  CollectionAddFn collectionAdd = nullptr;
  MapAddFn mapAdd = nullptr;
  FromStringFn fromString = nullptr;
  std::u16string_view baseTypeName = {};  // empty: none
  xaml::TypeKind kind = xaml::TypeKind::Metadata;
  std::uint32_t flags = 0;
};

struct MemberRow {
  std::u16string_view ownerName = {};
  std::u16string_view name = {};
  std::u16string_view typeName = {};
  bool readOnly = false;
  bool dependencyProperty = false;
  bool attachable = false;
  std::u16string_view targetTypeName = {};  // empty: none
  GetterFn getter = nullptr;
  SetterFn setter = nullptr;  // null for read-only members
};

struct EnumValueRow {
  std::u16string_view typeName = {};
  std::u16string_view name = {};
  std::int32_t value = 0;
};

inline constexpr std::u16string_view kTreeViewNodeVectorName =
    u"Windows.Foundation.Collections.IVector`1<Microsoft.UI.Xaml.Controls.TreeViewNode>";
inline constexpr std::u16string_view kPackageProviderVectorName =
    u"Windows.Foundation.Collections.IVector`1<Microsoft.ReactNative.IReactPackageProvider>";

std::span<const TypeRow> TypeRows();
std::span<const MemberRow> MemberRows();
std::span<const EnumValueRow> EnumValueRows();

// The row of that exact name (null when none); compares only rows of the name's length.
const TypeRow* FindTypeRow(std::u16string_view fullName);
// The member row of that owner type and member name (null when none).
const MemberRow* FindMemberRow(std::u16string_view ownerName, std::u16string_view memberName);

}  // namespace HalvoroWindows
