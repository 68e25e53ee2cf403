/*
 * Answers everything beyond the name and the underlying type with the not-implemented error. The
 * bodies that should give a value have no return statement, so they rely on ThrowNotImplemented
 * never returning.
 */
#include "HalvoroWindows/metadata/XamlSystemBaseType.h"

#include "xaml/Errors.h"

namespace HalvoroWindows {

// A walk up the base types ends here with an error, not with null: MainPage's base is Page, and
// asking Page for its base throws.
std::shared_ptr<xaml::IXamlType> XamlSystemBaseType::BaseType() { xaml::ThrowNotImplemented(); }
std::shared_ptr<xaml::IXamlMember> XamlSystemBaseType::ContentProperty() { xaml::ThrowNotImplemented(); }
bool XamlSystemBaseType::IsArray() { xaml::ThrowNotImplemented(); }
bool XamlSystemBaseType::IsCollection() { xaml::ThrowNotImplemented(); }
// XamlTypeInfoProvider::Lookup puts this question to types from other providers. A system type
// from our own table skips that step, so the throw does not disturb the lookup.
bool XamlSystemBaseType::IsConstructible() { xaml::ThrowNotImplemented(); }
bool XamlSystemBaseType::IsDictionary() { xaml::ThrowNotImplemented(); }
bool XamlSystemBaseType::IsMarkupExtension() { xaml::ThrowNotImplemented(); }
bool XamlSystemBaseType::IsBindable() { xaml::ThrowNotImplemented(); }
std::shared_ptr<xaml::IXamlType> XamlSystemBaseType::ItemType() { xaml::ThrowNotImplemented(); }
std::shared_ptr<xaml::IXamlType> XamlSystemBaseType::KeyType() { xaml::ThrowNotImplemented(); }
std::shared_ptr<xaml::IXamlType> XamlSystemBaseType::BoxedType() { xaml::ThrowNotImplemented(); }
std::shared_ptr<platform::IInspectable> XamlSystemBaseType::ActivateInstance() { xaml::ThrowNotImplemented(); }
// Holds for the simple value types as well: Int32 and Boolean do not parse text through this
// object.
std::shared_ptr<platform::IInspectable> XamlSystemBaseType::CreateFromString(std::u16string_view) {
  xaml::ThrowNotImplemented();
}
std::shared_ptr<xaml::IXamlMember> XamlSystemBaseType::GetMember(std::u16string_view) { xaml::ThrowNotImplemented(); }
void XamlSystemBaseType::AddToVector(const std::shared_ptr<platform::IInspectable>&,
                                     const std::shared_ptr<platform::IInspectable>&) {
  xaml::ThrowNotImplemented();
}
void XamlSystemBaseType::AddToMap(const std::shared_ptr<platform::IInspectable>&, const std::shared_ptr<platform::IInspectable>&,
                                  const std::shared_ptr<platform::IInspectable>&) {
  xaml::ThrowNotImplemented();
}
void XamlSystemBaseType::RunInitializer() { xaml::ThrowNotImplemented(); }

}  // namespace HalvoroWindows
