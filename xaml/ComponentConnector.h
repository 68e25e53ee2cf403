#pragma once
// What a component (a page) offers the markup loader: the loader hands it each element of the
// markup that carries a connection id, in markup order.
#include <cstdint>
#include <memory>

#include "platform/foundation/Inspectable.h"

namespace xaml {

struct IComponentConnector : virtual platform::IInspectable {
  virtual void Connect(std::int32_t connectionId, const std::shared_ptr<platform::IInspectable>& target) = 0;
  // The binding connector for the element, if the component uses compiled bindings; else null.
  virtual std::shared_ptr<IComponentConnector> GetBindingConnector(
      std::int32_t connectionId, const std::shared_ptr<platform::IInspectable>& target) = 0;
};

}  // namespace xaml
