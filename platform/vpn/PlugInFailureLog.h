#pragma once
// The debug line the platform writes when a plug-in operation returns a failure result.
#include "platform/foundation/HResult.h"

namespace platform::vpn {

// Writes "VPN channel: <operation> failed with 0x<result>\n" to the debug output.
void LogPlugInFailure(const char* operation, HRESULT result);

}  // namespace platform::vpn
