#pragma once
// The page's traffic figures: the IP bytes through the running tunnel, as `halvoro status`
// reads them from the platform's channel.
#include <string>

#include "tools/halvoro/ui/UiTunnel.h"

namespace halvoro::ui {

// `device`: "memory" or the TUN device name.
TrafficSource TunnelTraffic(const std::string& device);

}  // namespace halvoro::ui
