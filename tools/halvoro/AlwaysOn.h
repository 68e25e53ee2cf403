#pragma once
// `halvoro up` without --once: the tunnel is started again whenever it ends by anything but the
// user's stop (the peer's disconnect signal, silence, a start that failed or was cut short, a new
// source address on the route to the server), after the backoff of ReconnectPolicy.h, each new
// attempt announced on one line. With the kill switch (TUN channel, default) the routed prefix is
// refused from before the first attempt until the run ends, so nothing meant for the tunnel leaves
// in the clear while it is down.
#include <atomic>

#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/TunnelProgress.h"

namespace halvoro {

struct AlwaysOnOptions {
  bool killSwitch = true;   // only with a TUN channel: the memory channel sends nothing anywhere
  bool tunChannel = false;
};

// Exit code: 0 after the user's stop; otherwise the code of the run that could not be mended by
// starting again (see RetryCanMend), its reason already on standard error.
int RunAlwaysOn(ClientSession& session, const TunnelParams& params, std::atomic<bool>& stopSignal,
                TunnelProgress* progress, const AlwaysOnOptions& options);

}  // namespace halvoro
