#pragma once
// The library's module registrations: a process-wide singly linked list, complete once the library
// is loaded (each entry links itself in during static initialisation) and never changed after.
// ReactPackageProvider::CreatePackage adds one module per entry, in list order.
#include <string_view>

#include "reactnative/ReactPackageBuilder.h"

namespace Vellicor {

class ModuleRegistration {
 public:
  using ProviderMaker = reactnative::ReactModuleProvider (*)();

  // Appends this entry to the list. Only for objects of static storage duration.
  ModuleRegistration(std::u16string_view moduleName, ProviderMaker makeProvider) noexcept;
  ModuleRegistration(const ModuleRegistration&) = delete;
  ModuleRegistration& operator=(const ModuleRegistration&) = delete;

  std::u16string_view ModuleName() const noexcept { return moduleName_; }
  reactnative::ReactModuleProvider MakeProvider() const { return makeProvider_(); }
  const ModuleRegistration* Next() const noexcept { return next_; }

  // The first entry of the list (null when empty).
  static const ModuleRegistration* Head() noexcept;

 private:
  std::u16string_view moduleName_;
  ProviderMaker makeProvider_;
  const ModuleRegistration* next_ = nullptr;
};

}  // namespace Vellicor
