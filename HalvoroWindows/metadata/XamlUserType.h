#pragma once
// A type described by a row of the type table: it answers from its row (base type through the
// provider, flags, routines), knows its members by short name and, for an enumeration, its values.
// Operations the row has no routine for (activation, collection-add, map-add, from-string) fail
// with the not-implemented error.
#include <memory>
#include <set>

#include "HalvoroWindows/metadata/EnumerationParse.h"
#include "HalvoroWindows/metadata/TypeTables.h"
#include "xaml/XamlMetadata.h"

namespace HalvoroWindows {

class XamlTypeInfoProvider;

class XamlUserType final : public xaml::IXamlType {
 public:
  XamlUserType(std::shared_ptr<XamlTypeInfoProvider> provider, const TypeRow& row);

  std::shared_ptr<xaml::IXamlType> BaseType() override;
  std::shared_ptr<xaml::IXamlMember> ContentProperty() override;
  platform::hstring FullName() override { return platform::hstring(row_.fullName); }
  bool IsArray() override { return false; }
  bool IsCollection() override { return row_.collectionAdd != nullptr; }
  bool IsConstructible() override { return row_.activator != nullptr; }
  bool IsDictionary() override { return row_.mapAdd != nullptr; }
  bool IsMarkupExtension() override { return (row_.flags & kMarkupExtension) != 0; }
  bool IsBindable() override { return (row_.flags & kBindable) != 0; }
  std::shared_ptr<xaml::IXamlType> ItemType() override { return nullptr; }
  std::shared_ptr<xaml::IXamlType> KeyType() override { return nullptr; }
  std::shared_ptr<xaml::IXamlType> BoxedType() override { return nullptr; }
  xaml::TypeName UnderlyingType() override { return {FullName(), row_.kind}; }

  std::shared_ptr<platform::IInspectable> ActivateInstance() override;
  std::shared_ptr<platform::IInspectable> CreateFromString(std::u16string_view value) override;
  std::shared_ptr<xaml::IXamlMember> GetMember(std::u16string_view name) override;
  void AddToVector(const std::shared_ptr<platform::IInspectable>& instance,
                   const std::shared_ptr<platform::IInspectable>& value) override;
  void AddToMap(const std::shared_ptr<platform::IInspectable>& instance, const std::shared_ptr<platform::IInspectable>& key,
                const std::shared_ptr<platform::IInspectable>& value) override;
  void RunInitializer() override {}

  bool IsLocalType() const { return (row_.flags & kLocalType) != 0; }
  bool IsReturnTypeStub() const { return (row_.flags & kReturnTypeStub) != 0; }
  const std::set<platform::hstring, std::less<>>& MemberNames() const { return memberNames_; }
  const EnumValueMap& EnumValues() const { return enumValues_; }

 private:
  std::shared_ptr<XamlTypeInfoProvider> provider_;
  const TypeRow& row_;
  std::set<platform::hstring, std::less<>> memberNames_;
  EnumValueMap enumValues_;
};

}  // namespace HalvoroWindows
