// A community React Native package as a stand-in: the library exports DllGetActivationFactory
// for its one package provider class (HALVORO_PROVIDER_CLASS, set by the build), and the
// provider adds no module. Only the export is visible outside the library.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Activation.h"
#include "platform/foundation/PlatformError.h"
#include "reactnative/ReactPackageProvider.h"

#ifndef HALVORO_PROVIDER_CLASS
#error "HALVORO_PROVIDER_CLASS names the provider class of this library"
#endif

namespace {

constexpr std::u16string_view kProviderClass = HALVORO_PROVIDER_CLASS;

class CommunityPackageProvider final : public reactnative::IReactPackageProvider {
 public:
  void CreatePackage(reactnative::IReactPackageBuilder&) override {}
};

class CommunityPackageProviderFactory final : public platform::IActivationFactory {
 public:
  std::shared_ptr<platform::IInspectable> ActivateInstance() override {
    return std::make_shared<CommunityPackageProvider>();
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) platform::HRESULT DllGetActivationFactory(
    const char16_t* classId, std::size_t length, std::shared_ptr<platform::IActivationFactory>* factory) {
  if (!factory) return platform::E_POINTER;
  *factory = nullptr;
  std::u16string_view name = classId ? std::u16string_view(classId, length) : std::u16string_view();
  if (name != kProviderClass) {
    platform::RecordError(platform::CLASS_E_CLASSNOTAVAILABLE, std::u16string(name));
    return platform::CLASS_E_CLASSNOTAVAILABLE;
  }
  return platform::InvokeForResult([&] { *factory = std::make_shared<CommunityPackageProviderFactory>(); });
}
