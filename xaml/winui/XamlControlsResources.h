#pragma once
// The WinUI controls' resource dictionary (Microsoft.UI.Xaml.Controls.XamlControlsResources): a
// resource dictionary that knows which style version it brings in.
#include "xaml/ResourceDictionary.h"
#include "xaml/winui/ControlsResourcesVersion.h"

namespace xaml::winui {

class XamlControlsResources : public ResourceDictionary {
 public:
  winui::ControlsResourcesVersion ControlsResourcesVersion() const noexcept { return version_; }
  void ControlsResourcesVersion(winui::ControlsResourcesVersion value) noexcept { version_ = value; }

 private:
  winui::ControlsResourcesVersion version_ = winui::ControlsResourcesVersion::Version1;
};

}  // namespace xaml::winui
