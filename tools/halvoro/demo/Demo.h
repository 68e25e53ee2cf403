#pragma once
#include <atomic>

namespace halvoro {

// The main job on its embedded defaults: an in-process reference server on loopback (its direct
// endpoint silent with `relay`), the whole client path over the in-memory channel, a few ICMP echo
// requests through the tunnel, then a clean stop. Returns 0 only when every step worked.
int RunDemo(bool relay, std::atomic<bool>& stopSignal);

}  // namespace halvoro
