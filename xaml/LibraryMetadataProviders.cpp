/*
 * Serves both library providers with one class whose instances hold nothing but their class name.
 * Activation by name goes through a registered factory that creates such an instance; the answer
 * and the recorded questions live in a process-wide map under that name. Instances of one name
 * therefore share them, and a new answer also reaches providers created earlier. One mutex guards
 * the map.
 */
#include "xaml/LibraryMetadataProviders.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/foundation/Activation.h"

namespace xaml {
namespace {

struct ProviderState {
  LibraryTypeAnswer answer;
  std::vector<platform::hstring> questions;
};

std::mutex stateMutex;
// Call with stateMutex held and do not use the reference after unlocking. The transparent
// std::less<> allows a lookup by string view without building an hstring.
std::map<platform::hstring, ProviderState, std::less<>>& States() {
  static std::map<platform::hstring, ProviderState, std::less<>> states;
  return states;
}

class LibraryMetadataProvider final : public IXamlMetadataProvider {
 public:
  explicit LibraryMetadataProvider(platform::hstring className) : className_(std::move(className)) {}

  std::shared_ptr<IXamlType> GetXamlType(const TypeName& type) override { return Ask(type.Name); }
  std::shared_ptr<IXamlType> GetXamlType(std::u16string_view fullName) override { return Ask(fullName); }
  std::vector<XmlnsDefinition> GetXmlnsDefinitions() override { return {}; }

 private:
  std::shared_ptr<IXamlType> Ask(std::u16string_view fullName) {
    LibraryTypeAnswer answer;
    {
      std::lock_guard lock(stateMutex);
      auto& state = States()[className_];
      // Recorded even when no answer is set; the first question for a name creates its entry.
      state.questions.emplace_back(fullName);
      answer = state.answer;
    }
    // The copied answer is called after the lock is released, so it may ask a provider again
    // without deadlock, and it stays valid if another thread replaces the stored one meanwhile.
    return answer ? answer(fullName) : nullptr;
  }

  platform::hstring className_;
};

class LibraryMetadataProviderFactory final : public platform::IActivationFactory {
 public:
  explicit LibraryMetadataProviderFactory(platform::hstring className) : className_(std::move(className)) {}
  std::shared_ptr<platform::IInspectable> ActivateInstance() override {
    return std::make_shared<LibraryMetadataProvider>(className_);
  }

 private:
  platform::hstring className_;
};

}  // namespace

void RegisterLibraryMetadataProviders() {
  for (platform::hstring className : {platform::hstring(kReactNativeMetadataProviderClass),
                                      platform::hstring(kControlsMetadataProviderClass)}) {
    // The name is captured by value because the loop variable ends with each pass, while the
    // registered function is kept for later.
    platform::RegisterActivatableClass(className, [className] {
      return std::make_shared<LibraryMetadataProviderFactory>(className);
    });
  }
}

void SetLibraryMetadataAnswer(std::u16string_view providerClass, LibraryTypeAnswer answer) {
  std::lock_guard lock(stateMutex);
  States()[platform::hstring(providerClass)].answer = std::move(answer);
}

std::vector<platform::hstring> LibraryMetadataQuestions(std::u16string_view providerClass) {
  std::lock_guard lock(stateMutex);
  // find, unlike operator[], adds no entry for a name that was never used; the result is a copy
  // made under the lock.
  auto found = States().find(providerClass);
  return found == States().end() ? std::vector<platform::hstring>{} : found->second.questions;
}

void ResetLibraryMetadataProviders() {
  std::map<platform::hstring, ProviderState, std::less<>> old;
  {
    std::lock_guard lock(stateMutex);
    // The old entries are destroyed with `old` after the lock is released, so destructors of
    // objects held by an answer may call back into these functions.
    old.swap(States());
  }
}

}  // namespace xaml
