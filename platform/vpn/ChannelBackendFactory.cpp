/*
 * Keeps one process-wide backend factory behind a mutex and makes backends with it, or in-memory
 * ones while none is set.
 */
#include <mutex>

#include "platform/foundation/PlatformError.h"
#include "platform/vpn/ChannelBackend.h"
#include "platform/vpn/MemoryChannelBackend.h"

namespace platform::vpn {
namespace {

std::mutex factoryMutex;
// Callers hold factoryMutex for as long as they use the returned reference.
ChannelBackendFactory& Factory() {
  static ChannelBackendFactory factory;
  return factory;
}

}  // namespace

void SetChannelBackendFactory(ChannelBackendFactory factory) {
  std::lock_guard lock(factoryMutex);
  Factory() = std::move(factory);
}

std::shared_ptr<ChannelBackend> CreateChannelBackend() {
  // The factory is copied under the lock and called after it is released, so a slow factory blocks
  // nobody and one that calls SetChannelBackendFactory does not deadlock.
  ChannelBackendFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = Factory();
  }
  if (!factory) return std::make_shared<MemoryChannelBackend>();
  auto backend = factory();
  if (!backend) throw PlatformError(E_FAIL, "The channel backend factory returned no backend.");
  return backend;
}

}  // namespace platform::vpn
