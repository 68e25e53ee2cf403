/*
 * Answers type questions by locking the weak provider pointer and looking up the names stored in
 * the row, while reads and writes go straight to the row's function pointers. Value access
 * therefore does not depend on the provider being alive.
 */
#include "HalvoroWindows/metadata/XamlMember.h"

#include "HalvoroWindows/metadata/XamlTypeInfoProvider.h"
#include "platform/foundation/PlatformError.h"
#include "xaml/Errors.h"

namespace HalvoroWindows {

std::shared_ptr<XamlTypeInfoProvider> XamlMember::Provider() const {
  auto provider = provider_.lock();
  if (!provider) {
    throw platform::PlatformError(platform::E_ILLEGAL_METHOD_CALL, "The type information of this member is gone");
  }
  return provider;
}

// An empty target name yields null from the lookup, but the provider is locked first.
std::shared_ptr<xaml::IXamlType> XamlMember::TargetType() { return Provider()->GetXamlTypeByName(row_.targetTypeName); }

std::shared_ptr<xaml::IXamlType> XamlMember::Type() { return Provider()->GetXamlTypeByName(row_.typeName); }

std::shared_ptr<platform::IInspectable> XamlMember::GetValue(const std::shared_ptr<platform::IInspectable>& instance) {
  return row_.getter(instance);
}

void XamlMember::SetValue(const std::shared_ptr<platform::IInspectable>& instance,
                          const std::shared_ptr<platform::IInspectable>& value) {
  // Keeps a null setter from being called.
  if (row_.readOnly || !row_.setter) xaml::ThrowNotImplemented();
  row_.setter(instance, value);
}

}  // namespace HalvoroWindows
