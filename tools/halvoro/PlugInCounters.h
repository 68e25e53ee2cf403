#pragma once
// Reads the plug-in's figures through the read-only function that libVellicor.so exports
// (VellicorReadTunnelCounters), looked up in the library the process has already loaded by
// activation. The library is never loaded here: before activation there is nothing to read.
#include <optional>

#include "Vellicor/plugin/TunnelCounters.h"

namespace halvoro {

// The snapshot, or nothing when the library is not loaded or has no plug-in object yet.
std::optional<VellicorTunnelCounters> ReadPlugInCounters();

}  // namespace halvoro
