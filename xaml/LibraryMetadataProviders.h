#pragma once
// Stand-ins of the metadata providers that come with the libraries a page uses: the React Native
// library's ("Microsoft.ReactNative.XamlMetaDataProvider") and the WinUI controls library's
// ("Microsoft.UI.Xaml.XamlTypeInfo.XamlControlsXamlMetaDataProvider"). Both are activated by class
// name, once registered. By default they know no type; what each of them answers can be set
// (tests do), and each records the names it was asked for. Thread-safe.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/Text.h"
#include "xaml/XamlMetadata.h"

namespace xaml {

inline constexpr char16_t kReactNativeMetadataProviderClass[] = u"Microsoft.ReactNative.XamlMetaDataProvider";
inline constexpr char16_t kControlsMetadataProviderClass[] =
    u"Microsoft.UI.Xaml.XamlTypeInfo.XamlControlsXamlMetaDataProvider";

// Answers a type question by the type's full name; null means "unknown type".
using LibraryTypeAnswer = std::function<std::shared_ptr<IXamlType>(std::u16string_view fullName)>;

// Registers both classes for activation by name (again is harmless).
void RegisterLibraryMetadataProviders();
// Sets what the named provider answers from now on (an empty answer: it knows no type).
void SetLibraryMetadataAnswer(std::u16string_view providerClass, LibraryTypeAnswer answer);
// The names the provider was asked for, by full name or by type name, in order.
std::vector<platform::hstring> LibraryMetadataQuestions(std::u16string_view providerClass);
// Back to the defaults: no answers, no recorded questions.
void ResetLibraryMetadataProviders();

}  // namespace xaml
