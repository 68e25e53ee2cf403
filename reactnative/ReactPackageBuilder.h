#pragma once
// What a package provider uses to add its modules to a React instance.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/foundation/Inspectable.h"
#include "reactnative/ReactModuleBuilder.h"

namespace reactnative {

// Makes one module instance: describes it through the builder and returns the module object,
// which the host keeps alive for as long as the React instance lives (may be null).
using ReactModuleProvider = std::function<std::shared_ptr<platform::IInspectable>(IReactModuleBuilder& moduleBuilder)>;

class IReactPackageBuilder {
 public:
  virtual ~IReactPackageBuilder() = default;
  // Throws PlatformError(E_INVALIDARG) for an empty name, an empty provider or a module name
  // that is already added to this instance.
  virtual void AddModule(std::u16string_view name, ReactModuleProvider provider) = 0;
};

}  // namespace reactnative
