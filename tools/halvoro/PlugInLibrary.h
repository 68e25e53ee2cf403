#pragma once
// The functions that libVellicor.so exports for the program hosting the plug-in (its counters, the
// MSS clamp's switch), looked up by name in the library the process has already loaded by
// activation. The library is never loaded here: before activation there is no plug-in to reach.
#include <functional>
#include <optional>

#include "Vellicor/plugin/TunnelCounters.h"

namespace halvoro {

// Calls use(address) with the address of the exported function `name` while a reference to the
// loaded library is held; false (and no call) when the library is not loaded or lacks `name`.
bool WithPlugInFunction(const char* name, const std::function<void(void*)>& use);

// The plug-in's figures (VellicorReadTunnelCounters), or nothing when the library is not loaded
// or has no plug-in object yet.
std::optional<VellicorTunnelCounters> ReadPlugInCounters();

// Turns the plug-in's MSS clamp on or off (VellicorSetTcpMssClamp); false when the library is not
// loaded or lacks the switch.
bool SetPlugInTcpMssClamp(bool on);

}  // namespace halvoro
