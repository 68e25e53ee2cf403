/*
 * Formats the failure of a plug-in operation as one line of debug output.
 */
#include "platform/vpn/PlugInFailureLog.h"

#include <cstdio>
#include <string>

#include "platform/foundation/DebugOutput.h"

namespace platform::vpn {

void LogPlugInFailure(const char* operation, HRESULT result) {
  // "0x", eight hexadecimal digits and the terminator take 11 of these 16 bytes.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
  OutputDebugStringUtf8(std::string("VPN channel: ") + operation + " failed with " + code + "\n");
}

}  // namespace platform::vpn
