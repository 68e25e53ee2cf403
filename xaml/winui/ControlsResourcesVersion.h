#pragma once
// Which version of the WinUI control styles XamlControlsResources brings in.
#include <cstdint>

namespace xaml::winui {

enum class ControlsResourcesVersion : std::int32_t { Version1 = 1, Version2 = 2 };

}  // namespace xaml::winui
