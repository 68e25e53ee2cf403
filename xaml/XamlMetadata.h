#pragma once
// The type metadata interfaces through which the framework learns about the types that markup and
// navigation name: a provider answers type questions by full name or type name; a type describes
// itself and creates, fills and converts instances; a member reads and writes a property.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"
#include "xaml/TypeName.h"

namespace xaml {

struct IXamlMember;

struct IXamlType : virtual platform::IInspectable {
  virtual std::shared_ptr<IXamlType> BaseType() = 0;
  virtual std::shared_ptr<IXamlMember> ContentProperty() = 0;
  virtual platform::hstring FullName() = 0;
  virtual bool IsArray() = 0;
  virtual bool IsCollection() = 0;
  virtual bool IsConstructible() = 0;
  virtual bool IsDictionary() = 0;
  virtual bool IsMarkupExtension() = 0;
  virtual bool IsBindable() = 0;
  virtual std::shared_ptr<IXamlType> ItemType() = 0;
  virtual std::shared_ptr<IXamlType> KeyType() = 0;
  virtual std::shared_ptr<IXamlType> BoxedType() = 0;
  virtual TypeName UnderlyingType() = 0;

  virtual std::shared_ptr<platform::IInspectable> ActivateInstance() = 0;
  virtual std::shared_ptr<platform::IInspectable> CreateFromString(std::u16string_view value) = 0;
  // Null when the type has no member of that name.
  virtual std::shared_ptr<IXamlMember> GetMember(std::u16string_view name) = 0;
  virtual void AddToVector(const std::shared_ptr<platform::IInspectable>& instance,
                           const std::shared_ptr<platform::IInspectable>& value) = 0;
  virtual void AddToMap(const std::shared_ptr<platform::IInspectable>& instance,
                        const std::shared_ptr<platform::IInspectable>& key,
                        const std::shared_ptr<platform::IInspectable>& value) = 0;
  virtual void RunInitializer() = 0;
};

struct IXamlMember : virtual platform::IInspectable {
  virtual bool IsAttachable() = 0;
  virtual bool IsDependencyProperty() = 0;
  virtual bool IsReadOnly() = 0;
  virtual platform::hstring Name() = 0;
  virtual std::shared_ptr<IXamlType> TargetType() = 0;
  virtual std::shared_ptr<IXamlType> Type() = 0;
  virtual std::shared_ptr<platform::IInspectable> GetValue(const std::shared_ptr<platform::IInspectable>& instance) = 0;
  virtual void SetValue(const std::shared_ptr<platform::IInspectable>& instance,
                        const std::shared_ptr<platform::IInspectable>& value) = 0;
};

// A markup namespace and the code namespace it stands for.
struct XmlnsDefinition {
  platform::hstring XmlNamespace;
  platform::hstring Namespace;
};

struct IXamlMetadataProvider : virtual platform::IInspectable {
  // Null when the provider knows no such type.
  virtual std::shared_ptr<IXamlType> GetXamlType(const TypeName& type) = 0;
  virtual std::shared_ptr<IXamlType> GetXamlType(std::u16string_view fullName) = 0;
  virtual std::vector<XmlnsDefinition> GetXmlnsDefinitions() = 0;
};

}  // namespace xaml
