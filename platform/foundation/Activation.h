#pragma once
// Activation of runtime classes by name. A process registers the classes it implements itself;
// any other class is looked for in the component libraries of the package folder, named after the
// dotted prefixes of the class name: for "A.B.C", "<package folder>/libA.B.so", then "libA.so".
// Each library found is asked, through its DllGetActivationFactory export, for the full class name;
// the first factory handed out wins. Loaded libraries stay loaded for the life of the process.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/HResult.h"
#include "platform/foundation/Inspectable.h"

namespace platform {

struct IActivationFactory : IInspectable {
  virtual std::shared_ptr<IInspectable> ActivateInstance() = 0;
};

// The C exports of a component library (libVellicor.so, community stubs, the app host).
extern "C" {
using DllGetActivationFactoryFn = HRESULT (*)(const char16_t* classId, std::size_t length,
                                              std::shared_ptr<IActivationFactory>* factory);
using DllCanUnloadNowFn = HRESULT (*)();
}

// Registers (or replaces) the factory maker of a class the process implements itself. Thread-safe.
void RegisterActivatableClass(std::u16string name, std::function<std::shared_ptr<IActivationFactory>()> makeFactory);
// Removes a registration; true when there was one.
bool UnregisterActivatableClass(std::u16string_view name);

// Registry first (exact, case-sensitive name); else the package folder's libraries as above.
// Throws PlatformError(CLASS_E_CLASSNOTAVAILABLE, <name>) when nothing answers; a library that
// fails otherwise than "class not available" ends the search with its own error.
std::shared_ptr<IActivationFactory> GetActivationFactory(std::u16string_view className);
// GetActivationFactory(className)->ActivateInstance().
std::shared_ptr<IInspectable> ActivateInstance(std::u16string_view className);

// Asks a library that activation has loaded (by its file path) whether it may be unloaded:
// the result of its DllCanUnloadNow, or S_FALSE when it has no such export. Libraries are never
// actually unloaded. Throws PlatformError(E_INVALIDARG) for a library that activation did not load.
HRESULT LibraryCanUnloadNow(const std::filesystem::path& library);

}  // namespace platform
