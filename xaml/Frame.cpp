/*
 * Navigates by resolving and creating the page first and changing the frame's fields only
 * afterwards, so a failure before that leaves the old page shown.
 */
#include "xaml/Frame.h"

#include "platform/foundation/PlatformError.h"
#include "xaml/Application.h"
#include "xaml/Page.h"
#include "xaml/XamlMetadata.h"

namespace xaml {

bool Frame::Navigate(const TypeName& sourcePageType, std::shared_ptr<platform::IInspectable> parameter) {
  auto provider = std::dynamic_pointer_cast<IXamlMetadataProvider>(Application::Current());
  if (!provider) {
    throw platform::PlatformError(platform::E_UNEXPECTED, "Navigation needs an application that provides type metadata");
  }
  auto type = provider->GetXamlType(sourcePageType);
  if (!type) return false;
  auto page = platform::As<Page>(type->ActivateInstance());

  // A weak link, because the frame owns the page through content_ and a strong one would form a
  // cycle.
  page->frame_ = weak_from_this();
  content_ = page;
  currentSourcePageType_ = sourcePageType;
  parameter_ = parameter;
  ++navigationCount_;
  // Called last, so the page finds the frame already updated.
  page->OnNavigatedTo(NavigationEventArgs{std::move(parameter), sourcePageType, NavigationMode::New});
  return true;
}

}  // namespace xaml
