#pragma once
// The runtime class "HalvoroWindows.XamlMetaDataProvider": the host's type metadata, answered by
// one XamlTypeInfoProvider made at the first type request. Thread-safe.
#include <memory>
#include <mutex>

#include "HalvoroWindows/metadata/XamlTypeInfoProvider.h"
#include "xaml/XamlMetadata.h"

namespace HalvoroWindows {

class XamlMetaDataProvider final : public xaml::IXamlMetadataProvider {
 public:
  std::shared_ptr<xaml::IXamlType> GetXamlType(const xaml::TypeName& type) override;
  std::shared_ptr<xaml::IXamlType> GetXamlType(std::u16string_view fullName) override;
  // Always empty.
  std::vector<xaml::XmlnsDefinition> GetXmlnsDefinitions() override { return {}; }

 private:
  std::shared_ptr<XamlTypeInfoProvider> Provider();

  std::mutex mutex_;
  std::shared_ptr<XamlTypeInfoProvider> provider_;
};

}  // namespace HalvoroWindows
