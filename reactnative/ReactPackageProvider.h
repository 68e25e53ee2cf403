#pragma once
// A package provider: handed to the host through its instance settings; asked once per React
// instance to add its modules. Implementations derive from this interface (activatable classes
// are found with platform::As<IReactPackageProvider>).
#include "platform/foundation/Inspectable.h"
#include "reactnative/ReactPackageBuilder.h"

namespace reactnative {

struct IReactPackageProvider : virtual platform::IInspectable {
  virtual void CreatePackage(IReactPackageBuilder& packageBuilder) = 0;
};

}  // namespace reactnative
