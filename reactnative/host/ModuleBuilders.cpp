/*
 * Records what providers register, rejecting empty names, empty callables and duplicate names with
 * E_INVALIDARG before storing anything. PackageBuilder keeps module providers in registration
 * order, while ModuleBuilder writes straight into the ModuleEntry it was given, which must outlive
 * the builder.
 */
#include "reactnative/host/ModuleBuilders.h"

#include <algorithm>
#include <string>

#include "platform/foundation/HResult.h"
#include "platform/foundation/PlatformError.h"

namespace reactnative {
namespace {

[[noreturn]] void ThrowInvalid(std::string what, std::u16string_view name) {
  throw platform::PlatformError(platform::E_INVALIDARG, what + platform::ToUtf8(name));
}

}  // namespace

void PackageBuilder::AddModule(std::u16string_view name, ReactModuleProvider provider) {
  if (name.empty()) ThrowInvalid("Module name is empty", name);
  if (!provider) ThrowInvalid("Module provider is empty: ", name);
  // ReactInstance::Build passes one builder to all package providers, so a module name must be
  // unique across packages, not just within one.
  const bool known = std::any_of(modules_.begin(), modules_.end(), [&](const auto& m) { return m.first == name; });
  if (known) ThrowInvalid("Module already added: ", name);
  modules_.emplace_back(platform::hstring(name), std::move(provider));
}

void ModuleBuilder::AddMethod(std::u16string_view name, MethodReturnType returnType, MethodDelegate method) {
  if (name.empty()) ThrowInvalid("Method name is empty", name);
  if (!method) ThrowInvalid("Method delegate is empty: ", name);
  if (entry_.methods.find(name) != entry_.methods.end()) ThrowInvalid("Method already added: ", name);
  entry_.methods.emplace(platform::hstring(name), MethodEntry{returnType, std::move(method)});
}

void ModuleBuilder::AddInitializer(InitializerDelegate initializer) {
  if (!initializer) ThrowInvalid("Initializer is empty for module ", entry_.name);
  entry_.initializers.push_back(std::move(initializer));
}

// No check here: an empty name is accepted, and a repeated call replaces the earlier name.
void ModuleBuilder::SetEventEmitterName(std::u16string_view name) { entry_.eventEmitterName = name; }

}  // namespace reactnative
