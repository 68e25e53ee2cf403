#pragma once
// A snapshot of what a channel was asked to do, for tests and diagnostics: the transport, the
// start parameters, terminations with their messages, stops, and the last result of each
// plug-in operation the platform called (for a failed Connect also the message the plug-in
// recorded beside its result, as the runtime's error information carries it).
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/foundation/HResult.h"
#include "platform/foundation/Text.h"
#include "platform/vpn/ChannelStartParameters.h"

namespace platform::vpn {

struct ChannelRecord {
  bool transportAssociated = false;
  bool started = false;                         // StartExistingTransports succeeded
  bool stopped = false;                         // Stop() ran (or the channel was torn down)
  std::optional<ChannelStartParameters> start;  // set when the start succeeded
  std::vector<hstring> terminations;            // TerminateConnection messages, in order
  std::optional<HRESULT> connectResult;         // last result of the plug-in's Connect
  hstring connectFailure;                       // the message the plug-in recorded with a failed Connect
  std::optional<HRESULT> disconnectResult;      // last result of the plug-in's Disconnect
  std::optional<HRESULT> encapsulateResult;     // last result of the plug-in's Encapsulate
  std::optional<HRESULT> decapsulateResult;     // result for the last datagram the plug-in decapsulated
  std::uint64_t encapsulateCalls = 0;
  std::uint64_t decapsulateCalls = 0;           // datagrams decapsulated (one call each, or in batches)
};

}  // namespace platform::vpn
