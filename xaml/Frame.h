#pragma once
// A frame shows one page at a time. Navigate finds the page type through the application's
// metadata provider, creates the page and makes it the frame's content.
#include <memory>

#include "platform/foundation/Inspectable.h"
#include "xaml/TypeName.h"
#include "xaml/UIElement.h"

namespace xaml {

class Frame : public UIElement, public std::enable_shared_from_this<Frame> {
 public:
  // False when the application's metadata provider knows no such type (nothing changes then).
  // Failures to create the page (its construction, a type that is no page) propagate to the
  // caller and leave the frame as it was. Throws PlatformError(E_UNEXPECTED) when the current
  // application is no metadata provider.
  bool Navigate(const TypeName& sourcePageType, std::shared_ptr<platform::IInspectable> parameter = nullptr);

  std::shared_ptr<platform::IInspectable> Content() const { return content_; }
  // The type of the page shown (empty name before the first navigation).
  TypeName CurrentSourcePageType() const { return currentSourcePageType_; }
  // The parameter of the last navigation (null when none was given).
  std::shared_ptr<platform::IInspectable> NavigationParameter() const { return parameter_; }
  // How many navigations succeeded.
  int NavigationCount() const { return navigationCount_; }

 private:
  std::shared_ptr<platform::IInspectable> content_;
  TypeName currentSourcePageType_;
  std::shared_ptr<platform::IInspectable> parameter_;
  int navigationCount_ = 0;
};

}  // namespace xaml
