#pragma once
// A page: what a frame navigates to. It holds one piece of content (the root element of its
// markup) and knows the frame that shows it.
#include <memory>

#include "platform/foundation/Inspectable.h"
#include "xaml/TypeName.h"
#include "xaml/UIElement.h"

namespace xaml {

class Frame;

enum class NavigationMode : int { New = 0, Back = 1, Forward = 2, Refresh = 3 };

struct NavigationEventArgs {
  std::shared_ptr<platform::IInspectable> Parameter;
  TypeName SourcePageType;
  NavigationMode Mode = NavigationMode::New;
};

class Page : public UIElement {
 public:
  std::shared_ptr<platform::IInspectable> Content() const { return content_; }
  void Content(std::shared_ptr<platform::IInspectable> content) { content_ = std::move(content); }

  // The frame showing the page; null before navigation or once the frame is gone.
  std::shared_ptr<xaml::Frame> Frame() const { return frame_.lock(); }

  // Called by the frame after it has made the page its content.
  virtual void OnNavigatedTo(const NavigationEventArgs& args);

 private:
  friend class Frame;
  std::shared_ptr<platform::IInspectable> content_;
  std::weak_ptr<xaml::Frame> frame_;
};

}  // namespace xaml
