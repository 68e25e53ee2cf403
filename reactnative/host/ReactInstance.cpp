/*
 * Builds an instance in stages: collect packages, start the dispatcher, build the modules, then
 * run their initializers. Shutdown serves both a failed build and the destructor.
 */
#include "reactnative/host/ReactInstance.h"

#include "platform/foundation/HResult.h"
#include "platform/foundation/PlatformError.h"
#include "reactnative/ReactContext.h"

namespace reactnative {

std::shared_ptr<ReactInstance> ReactInstance::Build(const ReactInstanceSettings& settings,
                                                    std::shared_ptr<ListenerRegistry> listeners) {
  std::shared_ptr<ReactInstance> instance(new ReactInstance());

  PackageBuilder packages;
  for (const auto& provider : settings.PackageProviders()) {
    if (!provider) throw platform::PlatformError(platform::E_INVALIDARG, "Package provider is null");
    provider->CreatePackage(packages);
  }

  instance->dispatcher_ = std::make_shared<EventDispatcher>(std::move(listeners));
  instance->link_ = std::make_shared<ContextLink>(instance->dispatcher_);
  try {
    // Reserving up front keeps entries from moving, so the reference held by a module's builder
    // stays valid while later modules are added.
    instance->modules_.reserve(packages.Modules().size());
    for (auto& [name, provider] : packages.Modules()) {
      ModuleEntry& entry = instance->modules_.emplace_back();
      entry.name = name;
      ModuleBuilder builder(entry);
      entry.object = provider(builder);
    }
    const ReactContext context(instance->link_);
    // A separate pass, so no initializer runs until every module has been built.
    for (const auto& entry : instance->modules_) {
      for (const auto& initializer : entry.initializers) initializer(context);
    }
  } catch (...) {
    instance->Shutdown();
    throw;
  }
  return instance;
}

ReactInstance::~ReactInstance() { Shutdown(); }

void ReactInstance::Shutdown() {
  // Contexts are cut off before the dispatcher stops and drains its queue. The null checks cover a
  // build that failed while collecting packages, and repeated calls do nothing more.
  if (link_) link_->Detach();
  if (dispatcher_) dispatcher_->Stop();
}

const ModuleEntry* ReactInstance::FindModule(std::u16string_view name) const {
  for (const auto& entry : modules_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace reactnative
