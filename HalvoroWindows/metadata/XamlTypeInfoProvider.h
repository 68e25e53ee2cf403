#pragma once
// Answers type and member questions from the constant tables, and passes questions about types
// it does not know (or knows only as return-type stubs) on to the metadata providers of the
// libraries the page uses.
//
// Type objects are cached weakly by full name (one that nobody holds any more is made again at
// the next request); member objects are cached strongly for the provider's life. The list of
// other providers is filled at the first lookup that needs it. Thread-safe.
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/foundation/Text.h"
#include "xaml/XamlMetadata.h"

namespace HalvoroWindows {

// The libraries' metadata providers, asked in this order.
inline constexpr std::u16string_view kOtherMetadataProviders[] = {
    u"Microsoft.ReactNative.XamlMetaDataProvider",
    u"Microsoft.UI.Xaml.XamlTypeInfo.XamlControlsXamlMetaDataProvider",
};

class XamlTypeInfoProvider : public std::enable_shared_from_this<XamlTypeInfoProvider> {
 public:
  // Null when neither the table nor another provider knows the type. Failures to activate the
  // other providers propagate (and are retried at the next lookup that needs them).
  std::shared_ptr<xaml::IXamlType> GetXamlTypeByType(const xaml::TypeName& type);
  std::shared_ptr<xaml::IXamlType> GetXamlTypeByName(std::u16string_view typeName);
  // By "<owner full name>.<member name>"; null when the table has no such member.
  std::shared_ptr<xaml::IXamlMember> GetMemberByLongName(std::u16string_view longMemberName);

 private:
  template <class AskOther>
  std::shared_ptr<xaml::IXamlType> Lookup(std::u16string_view name, const AskOther& askOther);
  std::shared_ptr<xaml::IXamlType> CreateXamlType(std::u16string_view typeName);
  std::vector<std::shared_ptr<xaml::IXamlMetadataProvider>> OtherProviders();

  std::mutex mutex_;  // guards the caches and the other-providers list
  std::map<platform::hstring, std::weak_ptr<xaml::IXamlType>, std::less<>> types_;
  std::map<platform::hstring, std::shared_ptr<xaml::IXamlMember>, std::less<>> members_;
  std::vector<std::shared_ptr<xaml::IXamlMetadataProvider>> otherProviders_;
  bool otherProvidersFilled_ = false;
};

}  // namespace HalvoroWindows
