/*
 * Maps a runtime class name to a new factory whose ActivateInstance makes a fresh
 * default-constructed object on each call.
 */
#include "Vellicor/module/ActivationFactories.h"

#include "Vellicor/module/ObjectCount.h"
#include "Vellicor/module/ReactPackageProvider.h"
#include "Vellicor/plugin/VpnBackgroundTask.h"

namespace Vellicor {

namespace {

// Activates T with no arguments.
template <class T>
class Factory final : public platform::IActivationFactory {
 public:
  std::shared_ptr<platform::IInspectable> ActivateInstance() override { return std::make_shared<T>(); }

 private:
  // Keeps the live count above zero while anyone holds this factory, so DllCanUnloadNow answers
  // S_FALSE and the code behind ActivateInstance stays loaded.
  ObjectCountToken counted_;
};

}  // namespace

std::shared_ptr<platform::IActivationFactory> MakeActivationFactory(std::u16string_view className) {
  if (className.empty()) return nullptr;
  if (className == kReactPackageProviderClassName) return std::make_shared<Factory<ReactPackageProvider>>();
  if (className == kVpnBackgroundTaskClassName) return std::make_shared<Factory<VpnBackgroundTask>>();
  return nullptr;
}

}  // namespace Vellicor
