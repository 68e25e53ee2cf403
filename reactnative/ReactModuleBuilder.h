#pragma once
// What a module provider uses to describe its module to the host.
// The builder is valid only during the provider call that receives it.
#include <string_view>

#include "reactnative/MethodCallbacks.h"
#include "platform/foundation/Text.h"

namespace reactnative {

class IReactModuleBuilder {
 public:
  virtual ~IReactModuleBuilder() = default;

  // Registers a script-callable method. Throws PlatformError(E_INVALIDARG) for an empty name, an
  // empty delegate or a name already registered on this module.
  virtual void AddMethod(std::u16string_view name, MethodReturnType returnType, MethodDelegate method) = 0;
  // Adds an initializer; initializers run in the order added (E_INVALIDARG for an empty one).
  virtual void AddInitializer(InitializerDelegate initializer) = 0;
  // Records the emitter the module's events go through (informational).
  virtual void SetEventEmitterName(std::u16string_view name) = 0;
};

}  // namespace reactnative
