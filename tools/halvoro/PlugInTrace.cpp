#include "tools/halvoro/PlugInTrace.h"

namespace halvoro {

// Only these lines reach Observe; the data path's per-packet lines are not even formatted for it.
PlugInTrace::PlugInTrace()
    : listener_({u"Sending Auth Request", u"Disconnecting due to inactivity\n", u"Disconnecting due to inactivity.\n",
                 u"ZNK Received Vpn Disconnect Signal"},
                [this](std::u16string_view text) { Observe(text); }) {}

void PlugInTrace::Observe(std::u16string_view text) {
  if (text == u"Sending Auth Request") {
    authRequestsSent_.store(true);
  } else if (text == u"Disconnecting due to inactivity\n" || text == u"Disconnecting due to inactivity.\n") {
    inactivity_.store(true);
  } else if (text == u"ZNK Received Vpn Disconnect Signal") {
    peerSignal_.store(true);
  }
}

}  // namespace halvoro
