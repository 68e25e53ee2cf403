#pragma once
// A type the system framework implements (Int32, String, Page, ...): it answers its full name and
// its underlying type (the name with the primitive kind); every other question fails with the
// not-implemented error.
#include "xaml/XamlMetadata.h"

namespace HalvoroWindows {

class XamlSystemBaseType final : public xaml::IXamlType {
 public:
  explicit XamlSystemBaseType(platform::hstring fullName) : fullName_(std::move(fullName)) {}

  platform::hstring FullName() override { return fullName_; }
  xaml::TypeName UnderlyingType() override { return {fullName_, xaml::TypeKind::Primitive}; }

  std::shared_ptr<xaml::IXamlType> BaseType() override;
  std::shared_ptr<xaml::IXamlMember> ContentProperty() override;
  bool IsArray() override;
  bool IsCollection() override;
  bool IsConstructible() override;
  bool IsDictionary() override;
  bool IsMarkupExtension() override;
  bool IsBindable() override;
  std::shared_ptr<xaml::IXamlType> ItemType() override;
  std::shared_ptr<xaml::IXamlType> KeyType() override;
  std::shared_ptr<xaml::IXamlType> BoxedType() override;
  std::shared_ptr<platform::IInspectable> ActivateInstance() override;
  std::shared_ptr<platform::IInspectable> CreateFromString(std::u16string_view value) override;
  std::shared_ptr<xaml::IXamlMember> GetMember(std::u16string_view name) override;
  void AddToVector(const std::shared_ptr<platform::IInspectable>& instance,
                   const std::shared_ptr<platform::IInspectable>& value) override;
  void AddToMap(const std::shared_ptr<platform::IInspectable>& instance, const std::shared_ptr<platform::IInspectable>& key,
                const std::shared_ptr<platform::IInspectable>& value) override;
  void RunInitializer() override;

 private:
  platform::hstring fullName_;
};

}  // namespace HalvoroWindows
