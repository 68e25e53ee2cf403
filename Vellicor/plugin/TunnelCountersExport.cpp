// VellicorReadTunnelCounters: the library's read-only view of the plug-in's figures for the
// program that hosts it. It finds the one plug-in object of the process where the background
// task keeps it (the application's property set) and copies its atomic figures; it never changes
// the plug-in and never blocks the data path (the peer's endpoint is read under the plug-in's
// field lock, which the data path does not take).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/plugin/Timing.h"
#include "Vellicor/plugin/TunnelCounters.h"
#include "Vellicor/plugin/VpnBackgroundTask.h"
#include "platform/app/PropertySet.h"

namespace {

std::shared_ptr<Vellicor::HVVPNService> ProcessPlugIn() {
  auto& properties = platform::app::CoreApplicationProperties();
  if (!properties.HasKey(Vellicor::kPlugInPropertyKey)) return nullptr;
  return std::dynamic_pointer_cast<Vellicor::HVVPNService>(properties.Lookup(Vellicor::kPlugInPropertyKey));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int VellicorReadTunnelCounters(VellicorTunnelCounters* counters) {
  if (counters == nullptr || counters->size < sizeof(VellicorTunnelCounters)) return -1;
  try {
    const std::uint32_t size = counters->size;
    std::memset(static_cast<void*>(counters), 0, sizeof(VellicorTunnelCounters));
    counters->size = size;
    counters->inactivityLimitTicks = Vellicor::kInactivityTicks;
    const auto plugIn = ProcessPlugIn();
    if (!plugIn) return 0;
    const Vellicor::DataPathCounters& c = plugIn->dataPathCounters();
    constexpr auto relaxed = std::memory_order_relaxed;
    counters->connectionState = plugIn->connectionState();
    counters->fragmentsIn = c.fragmentsIn.load(relaxed);
    counters->fragmentsOut = c.fragmentsOut.load(relaxed);
    counters->decryptionFailures = c.decryptionFailures.load(relaxed);
    counters->droppedMalformed = c.droppedMalformed.load(relaxed);
    counters->droppedUnexpected = c.droppedUnexpected.load(relaxed);
    counters->droppedOversize = c.droppedOversize.load(relaxed);
    counters->keepAlivesEchoed = c.keepAlivesEchoed.load(relaxed);
    counters->droppedDuplicate = c.droppedDuplicate.load(relaxed);
    counters->lastActivityTicks = plugIn->lastActivity();
    counters->nowTicks = plugIn->clock().SystemTime();
    const Vellicor::Endpoint peer = plugIn->peer();
    if (peer.port != 0) {
      const std::string text = platform::ToUtf8(peer.host) + ":" + std::to_string(peer.port);
      const std::size_t length = std::min(text.size(), sizeof counters->peer - 1);
      std::memcpy(counters->peer, text.data(), length);
      counters->peer[length] = '\0';
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

static_assert(std::is_same_v<decltype(&VellicorReadTunnelCounters), VellicorReadTunnelCountersFn>);
