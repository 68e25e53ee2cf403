#include "Vellicor/module/ModuleRegistration.h"

#include "Vellicor/module/HVVPNInterface.h"
#include "Vellicor/module/ObjectCount.h"

namespace Vellicor {

namespace {

// Constant-initialised, so they are valid before any registration's constructor runs.
const ModuleRegistration* head = nullptr;
const ModuleRegistration** tail = &head;

reactnative::ReactModuleProvider MakeHVVPNInterfaceProvider() {
  return [counted = ObjectCountToken()](reactnative::IReactModuleBuilder& builder) -> std::shared_ptr<platform::IInspectable> {
    static_cast<void>(counted);
    return HVVPNInterface::CreateAndRegister(builder);
  };
}

// The library's one module.
const ModuleRegistration hvvpnInterfaceRegistration(kModuleName, &MakeHVVPNInterfaceProvider);

}  // namespace

ModuleRegistration::ModuleRegistration(std::u16string_view moduleName, ProviderMaker makeProvider) noexcept
    : moduleName_(moduleName), makeProvider_(makeProvider) {
  // Static initialisation runs on one thread, while the library loads.
  *tail = this;
  tail = &next_;
}

const ModuleRegistration* ModuleRegistration::Head() noexcept { return head; }

}  // namespace Vellicor
