#pragma once
// The base of what can be shown in a window: frames, pages and the elements of page markup.
#include "platform/foundation/Inspectable.h"

namespace xaml {

class UIElement : public virtual platform::IInspectable {};

}  // namespace xaml
