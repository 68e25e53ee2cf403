// The two C exports through which the platform uses the library as a component:
// DllGetActivationFactory hands out a new activation factory for one of the library's runtime
// classes; DllCanUnloadNow tells whether any object of the library is still alive.
#include <cstddef>
#include <memory>
#include <string_view>

#include "Vellicor/module/ActivationFactories.h"
#include "Vellicor/module/FactoryCache.h"
#include "Vellicor/module/ObjectCount.h"
#include "platform/foundation/Activation.h"
#include "platform/foundation/PlatformError.h"

#define VELLICOR_EXPORT extern "C" __attribute__((visibility("default")))

VELLICOR_EXPORT platform::HRESULT DllGetActivationFactory(const char16_t* classId, std::size_t length,
                                                          std::shared_ptr<platform::IActivationFactory>* factory) {
  if (factory == nullptr) return platform::E_POINTER;
  try {
    factory->reset();
    // A null name counts as an empty one, which matches no class.
    const std::u16string_view className = classId != nullptr ? std::u16string_view(classId, length) : std::u16string_view();
    std::shared_ptr<platform::IActivationFactory> made = Vellicor::MakeActivationFactory(className);
    if (!made) {
      platform::RecordError(platform::CLASS_E_CLASSNOTAVAILABLE, std::u16string(className));
      return platform::CLASS_E_CLASSNOTAVAILABLE;
    }
    *factory = std::move(made);
    return platform::S_OK;
  } catch (...) {
    return platform::ResultFromCaughtException();
  }
}

VELLICOR_EXPORT platform::HRESULT DllCanUnloadNow() {
  if (Vellicor::LiveObjectCount() != 0) return platform::S_FALSE;
  Vellicor::ReleaseUnusedCachedFactories();
  return platform::S_OK;
}

// Both exports must keep the platform's function types.
static_assert(std::is_same_v<decltype(&DllGetActivationFactory), platform::DllGetActivationFactoryFn>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), platform::DllCanUnloadNowFn>);
