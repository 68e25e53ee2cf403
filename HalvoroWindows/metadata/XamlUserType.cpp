/*
 * Turns one table row into a type object: names and values are collected at construction, related
 * types and members are fetched through the provider when asked for, and actions call the row's
 * function pointers. A null pointer there means the action is not implemented. The strong provider
 * pointer keeps the provider alive as long as the type is.
 */
#include "HalvoroWindows/metadata/XamlUserType.h"

#include "HalvoroWindows/metadata/XamlTypeInfoProvider.h"
#include "xaml/Boxing.h"
#include "xaml/Errors.h"

namespace HalvoroWindows {

XamlUserType::XamlUserType(std::shared_ptr<XamlTypeInfoProvider> provider, const TypeRow& row)
    : provider_(std::move(provider)), row_(row) {
  // Only names are gathered; GetMember has the provider build the member object on demand.
  for (const auto& member : MemberRows()) {
    if (member.ownerName == row_.fullName) memberNames_.emplace(member.name);
  }
  for (const auto& value : EnumValueRows()) {
    if (value.typeName == row_.fullName) enumValues_.emplace(platform::hstring(value.name), xaml::Box(value.value));
  }
}

// A row without a base type has an empty name, for which the provider returns null.
std::shared_ptr<xaml::IXamlType> XamlUserType::BaseType() { return provider_->GetXamlTypeByName(row_.baseTypeName); }

std::shared_ptr<xaml::IXamlMember> XamlUserType::ContentProperty() {
  if (row_.contentPropertyName.empty()) return nullptr;
  return provider_->GetMemberByLongName(FullName() + u"." + platform::hstring(row_.contentPropertyName));
}

std::shared_ptr<platform::IInspectable> XamlUserType::ActivateInstance() {
  if (!row_.activator) xaml::ThrowNotImplemented();
  return row_.activator();
}

std::shared_ptr<platform::IInspectable> XamlUserType::CreateFromString(std::u16string_view value) {
  // A boxed type takes over the parsing completely, so this row's own fromString is not consulted.
  if (auto boxed = BoxedType()) return boxed->CreateFromString(value);
  if (!row_.fromString) xaml::ThrowNotImplemented();
  return row_.fromString(*this, value);
}

std::shared_ptr<xaml::IXamlMember> XamlUserType::GetMember(std::u16string_view name) {
  // Covers only members this type's own rows declare. A base type's member gives null here, so it
  // must be asked of the base type.
  if (memberNames_.find(name) == memberNames_.end()) return nullptr;
  return provider_->GetMemberByLongName(FullName() + u"." + platform::hstring(name));
}

void XamlUserType::AddToVector(const std::shared_ptr<platform::IInspectable>& instance,
                               const std::shared_ptr<platform::IInspectable>& value) {
  if (!row_.collectionAdd) xaml::ThrowNotImplemented();
  row_.collectionAdd(instance, value);
}

void XamlUserType::AddToMap(const std::shared_ptr<platform::IInspectable>& instance,
                            const std::shared_ptr<platform::IInspectable>& key,
                            const std::shared_ptr<platform::IInspectable>& value) {
  if (!row_.mapAdd) xaml::ThrowNotImplemented();
  row_.mapAdd(instance, key, value);
}

}  // namespace HalvoroWindows
