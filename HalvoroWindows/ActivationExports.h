#pragma once
// The app host's runtime classes, "HalvoroWindows.MainPage" and "HalvoroWindows.XamlMetaDataProvider",
// served through the component export DllGetActivationFactory. The host is a program, not a
// library that activation would load, so it also registers both classes with the process's
// activation registry at start (RegisterActivatableClasses).
#include <cstddef>
#include <memory>

#include "platform/foundation/Activation.h"
#include "platform/foundation/HResult.h"

// For exactly the two class names (compared exactly), a new factory whose ActivateInstance makes a
// new default instance. Any other name: a null factory, the name recorded as the error message,
// and CLASS_E_CLASSNOTAVAILABLE. A null `factory` gives E_POINTER.
extern "C" platform::HRESULT DllGetActivationFactory(const char16_t* classId, std::size_t length,
                                                     std::shared_ptr<platform::IActivationFactory>* factory);

namespace HalvoroWindows {

inline constexpr char16_t kMainPageClassName[] = u"HalvoroWindows.MainPage";
inline constexpr char16_t kXamlMetaDataProviderClassName[] = u"HalvoroWindows.XamlMetaDataProvider";

// Registers both classes so that activation by name finds them (again is harmless).
void RegisterActivatableClasses();

}  // namespace HalvoroWindows
