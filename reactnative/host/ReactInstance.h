#pragma once
// One loaded React instance: its modules, its dispatcher thread and the link its contexts share.
// Built in one go by Build; immutable afterwards until Shutdown cuts the contexts off and stops
// the dispatcher. The module objects live as long as the instance object does.
#include <memory>
#include <string_view>
#include <vector>

#include "reactnative/ReactInstanceSettings.h"
#include "reactnative/host/ContextLink.h"
#include "reactnative/host/EventDispatcher.h"
#include "reactnative/host/ModuleBuilders.h"

namespace reactnative {

class ListenerRegistry;

class ReactInstance {
 public:
  // Asks the providers for their packages, builds every module, runs the initializers.
  // On failure everything built so far is shut down and the failure rethrown.
  static std::shared_ptr<ReactInstance> Build(const ReactInstanceSettings& settings,
                                              std::shared_ptr<ListenerRegistry> listeners);
  ~ReactInstance();

  void Shutdown();
  const ModuleEntry* FindModule(std::u16string_view name) const;
  const std::vector<ModuleEntry>& Modules() const noexcept { return modules_; }
  const std::shared_ptr<EventDispatcher>& Dispatcher() const noexcept { return dispatcher_; }

 private:
  ReactInstance() = default;

  std::vector<ModuleEntry> modules_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::shared_ptr<ContextLink> link_;
};

}  // namespace reactnative
