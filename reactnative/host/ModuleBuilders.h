#pragma once
// The host's package and module builders: they record what providers register.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"
#include "reactnative/ReactPackageBuilder.h"
#include "reactnative/host/CallOrder.h"

namespace reactnative {

struct MethodEntry {
  MethodReturnType returnType;
  MethodDelegate delegate;
};

// One module of a loaded instance. Complete once its provider returned; never changed afterwards,
// so method calls read it without a lock (the call order guards itself).
struct ModuleEntry {
  platform::hstring name;
  platform::hstring eventEmitterName;
  std::shared_ptr<platform::IInspectable> object;
  std::map<platform::hstring, MethodEntry, std::less<>> methods;
  std::vector<InitializerDelegate> initializers;
  std::shared_ptr<CallOrder> callOrder = std::make_shared<CallOrder>();  // admits its calls in order
};

class PackageBuilder final : public IReactPackageBuilder {
 public:
  void AddModule(std::u16string_view name, ReactModuleProvider provider) override;
  std::vector<std::pair<platform::hstring, ReactModuleProvider>>& Modules() noexcept { return modules_; }

 private:
  std::vector<std::pair<platform::hstring, ReactModuleProvider>> modules_;
};

class ModuleBuilder final : public IReactModuleBuilder {
 public:
  explicit ModuleBuilder(ModuleEntry& entry) : entry_(entry) {}
  void AddMethod(std::u16string_view name, MethodReturnType returnType, MethodDelegate method) override;
  void AddInitializer(InitializerDelegate initializer) override;
  void SetEventEmitterName(std::u16string_view name) override;

 private:
  ModuleEntry& entry_;
};

}  // namespace reactnative
