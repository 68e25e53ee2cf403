#include "tools/halvoro/PlugInTrace.h"

namespace halvoro {

PlugInTrace::PlugInTrace() : listener_([this](std::u16string_view text) { Observe(text); }) {}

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
