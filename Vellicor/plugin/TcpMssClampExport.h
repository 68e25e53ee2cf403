#pragma once
// The switch of the plug-in's MSS clamp that libVellicor.so exports for the program hosting it
// (`halvoro up --no-mss-clamp`). The program looks the function up by name in the loaded library
// (dlsym), as it does VellicorReadTunnelCounters, so the plug-in knows nothing of who sets it.

extern "C" {
// Turns the clamp on (non-zero) or off (0) for every tunnel of the process from the next packet on.
using VellicorSetTcpMssClampFn = void (*)(int on);
}

inline constexpr char kVellicorSetTcpMssClampSymbol[] = "VellicorSetTcpMssClamp";
