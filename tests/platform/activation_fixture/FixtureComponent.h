#pragma once
// The objects of the activation tests' component library: each tells which library file made it.
#include <string>

#include "platform/foundation/Inspectable.h"

namespace fixture {

struct IFixtureWidget : platform::IInspectable {
  virtual std::string LibraryPath() const = 0;
  virtual std::u16string ClassName() const = 0;
};

}  // namespace fixture
