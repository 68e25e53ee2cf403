#pragma once
// Watches the plug-in's trace (the debugger output) for the few facts the platform does not
// record but the user needs to hear: that authentication requests went out (so the registration
// was answered), that the watchdog closed an idle tunnel, and that the peer's disconnect signal
// ended the running tunnel. The lines are the plug-in's own, matched exactly.
#include <atomic>
#include <string_view>

#include "platform/foundation/DebugOutput.h"

namespace halvoro {

class PlugInTrace {
 public:
  PlugInTrace();

  bool authRequestsSent() const { return authRequestsSent_.load(); }
  bool inactivity() const { return inactivity_.load(); }
  bool peerSignal() const { return peerSignal_.load(); }

  // What one piece of trace text tells (the listener's work, callable directly).
  void Observe(std::u16string_view text);

 private:
  std::atomic<bool> authRequestsSent_{false};
  std::atomic<bool> inactivity_{false};
  std::atomic<bool> peerSignal_{false};
  platform::DebugOutputListener listener_;  // last: it calls Observe as soon as it exists
};

}  // namespace halvoro
