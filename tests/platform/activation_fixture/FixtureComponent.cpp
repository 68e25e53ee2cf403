// A component library for the activation tests. It activates every class named "Fixture.*",
// except names holding "Missing" (not available) or "Failing" (a recorded E_UNEXPECTED), and can be
// unloaded once none of its objects is alive.
#include "tests/platform/activation_fixture/FixtureComponent.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>

#include "platform/foundation/Activation.h"
#include "platform/foundation/PlatformError.h"

namespace {

// Counts the live objects that derive from Counted. Internal linkage gives each loaded copy of the
// library its own count, and LibraryPath uses the variable's address as a marker lying inside that
// copy.
std::atomic<int> liveObjects{0};

class Counted {
 public:
  Counted() { ++liveObjects; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --liveObjects; }
};

class Widget final : public fixture::IFixtureWidget, Counted {
 public:
  explicit Widget(std::u16string name) : name_(std::move(name)) {}
  std::string LibraryPath() const override {
    Dl_info info{};
    // The lookup by address finds the file this code was loaded from, so copies installed under
    // different names report different paths. A failed lookup gives an empty string.
    return dladdr(&liveObjects, &info) && info.dli_fname ? info.dli_fname : "";
  }
  std::u16string ClassName() const override { return name_; }

 private:
  std::u16string name_;
};

class Factory final : public platform::IActivationFactory, Counted {
 public:
  explicit Factory(std::u16string name) : name_(std::move(name)) {}
  std::shared_ptr<platform::IInspectable> ActivateInstance() override { return std::make_shared<Widget>(name_); }

 private:
  std::u16string name_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) platform::HRESULT DllGetActivationFactory(
    const char16_t* classId, std::size_t length, std::shared_ptr<platform::IActivationFactory>* factory) {
  const std::u16string_view name(classId, length);
  // Clearing the result before the checks leaves it null on both refusals.
  factory->reset();
  // The prefix includes the dot, so plain "Fixture" is refused. This check comes first, so a name
  // holding both "Missing" and "Failing" is reported as not available.
  if (!name.starts_with(u"Fixture.") || name.find(u"Missing") != std::u16string_view::npos) {
    platform::RecordError(platform::CLASS_E_CLASSNOTAVAILABLE, std::u16string(name));
    return platform::CLASS_E_CLASSNOTAVAILABLE;
  }
  if (name.find(u"Failing") != std::u16string_view::npos) {
    platform::RecordError(platform::E_UNEXPECTED, u"The fixture refuses " + std::u16string(name));
    return platform::E_UNEXPECTED;
  }
  *factory = std::make_shared<Factory>(std::u16string(name));
  return platform::S_OK;
}

extern "C" __attribute__((visibility("default"))) platform::HRESULT DllCanUnloadNow() {
  // Factories count as well as widgets, so a held factory alone gives S_FALSE.
  return liveObjects.load() == 0 ? platform::S_OK : platform::S_FALSE;
}
