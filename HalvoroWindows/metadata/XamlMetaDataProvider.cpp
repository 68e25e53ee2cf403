/*
 * Creates one XamlTypeInfoProvider on first use and forwards both forms of type lookup to it.
 */
#include "HalvoroWindows/metadata/XamlMetaDataProvider.h"

namespace HalvoroWindows {

std::shared_ptr<XamlTypeInfoProvider> XamlMetaDataProvider::Provider() {
  std::lock_guard lock(mutex_);
  // Test and creation share one lock, so simultaneous first callers cannot end up with separate
  // caches.
  if (!provider_) provider_ = std::make_shared<XamlTypeInfoProvider>();
  return provider_;
}

std::shared_ptr<xaml::IXamlType> XamlMetaDataProvider::GetXamlType(const xaml::TypeName& type) {
  return Provider()->GetXamlTypeByType(type);
}

std::shared_ptr<xaml::IXamlType> XamlMetaDataProvider::GetXamlType(std::u16string_view fullName) {
  return Provider()->GetXamlTypeByName(fullName);
}

}  // namespace HalvoroWindows
