#pragma once
// A brush (Windows.UI.Xaml.Media.Brush): here only an object that members of that type hold.
#include "platform/foundation/Inspectable.h"

namespace xaml {

class Brush : public virtual platform::IInspectable {};

}  // namespace xaml
