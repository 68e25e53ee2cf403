/*
 * Adapts the tunnel status query into a callable that yields cumulative byte counts.
 */
#include "tools/halvoro/ui/UiTraffic.h"

#include "tools/halvoro/TunnelStatus.h"

namespace halvoro::ui {

TrafficSource TunnelTraffic(const std::string& device) {
  // Captures `device` by copy, because the callable may outlive the caller's string.
  return [device]() -> std::optional<TrafficSample> {
    TunnelIdentity identity;
    identity.name = device;
    identity.device = device;
    const TunnelStatus status = CollectTunnelStatus(identity);
    return TrafficSample{status.ipBytesIn, status.ipBytesOut};
  };
}

}  // namespace halvoro::ui
