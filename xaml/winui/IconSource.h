#pragma once
// The base of the WinUI icon sources (Microsoft.UI.Xaml.Controls.IconSource): an icon's brush.
#include <memory>

#include "platform/foundation/Inspectable.h"
#include "xaml/Brush.h"

namespace xaml::winui {

class IconSource : public virtual platform::IInspectable {
 public:
  std::shared_ptr<Brush> Foreground() const { return foreground_; }
  void Foreground(std::shared_ptr<Brush> value) { foreground_ = std::move(value); }

 private:
  std::shared_ptr<Brush> foreground_;
};

}  // namespace xaml::winui
