#pragma once
// The host's native-module registration list: a process-wide singly linked list of (module name,
// module provider) entries, in the order they were made. A registration is an object that links
// itself into the list when made and unlinks itself when destroyed; the host declares no native
// modules, so the list is empty. Thread-safe.
#include <functional>
#include <string>

#include "reactnative/ReactPackageBuilder.h"

namespace HalvoroWindows {

class ModuleRegistration {
 public:
  ModuleRegistration(std::u16string name, reactnative::ReactModuleProvider provider);
  ~ModuleRegistration();
  ModuleRegistration(const ModuleRegistration&) = delete;
  ModuleRegistration& operator=(const ModuleRegistration&) = delete;

  const std::u16string& Name() const noexcept { return name_; }
  const reactnative::ReactModuleProvider& Provider() const noexcept { return provider_; }

  // Calls `visit` for every registration, in list order.
  static void ForEach(const std::function<void(const ModuleRegistration&)>& visit);

 private:
  std::u16string name_;
  reactnative::ReactModuleProvider provider_;
  ModuleRegistration* next_ = nullptr;
};

}  // namespace HalvoroWindows
