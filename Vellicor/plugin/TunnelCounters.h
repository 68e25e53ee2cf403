#pragma once
// The read-only view of the plug-in's figures that libVellicor.so exports for the program hosting
// it (a status display): a C-layout snapshot filled by VellicorReadTunnelCounters. The program
// looks the function up by name in the loaded library (dlsym), so the plug-in knows nothing of
// who reads it. `size` guards against a caller built with another layout: a later version may
// only append fields, and the library refuses a struct smaller than its own.
#include <cstddef>
#include <cstdint>

extern "C" {

struct VellicorTunnelCounters {
  std::uint32_t size;             // set by the caller: sizeof(VellicorTunnelCounters)
  std::int32_t connectionState;   // 0 not connected, 1 registered, 2 direct, 3 relay
  std::uint64_t fragmentsIn;
  std::uint64_t fragmentsOut;
  std::uint64_t decryptionFailures;
  std::uint64_t droppedMalformed;
  std::uint64_t droppedUnexpected;
  std::uint64_t droppedOversize;
  std::uint64_t keepAlivesEchoed;
  std::int64_t lastActivityTicks;     // system time (100 ns ticks) of the last datagram from the peer
  std::int64_t nowTicks;              // the plug-in's clock when the snapshot was taken
  std::int64_t inactivityLimitTicks;  // idle time after which the watchdog closes the tunnel
  char peer[64];                      // "address:port" of the authenticated peer, NUL-terminated
  std::uint64_t droppedDuplicate;     // packets that had arrived already (a duplicating link)
};

// Fills `counters` from the process's plug-in object. Returns 1 when a plug-in exists, 0 when
// none was created yet (the figures are then zero), -1 for a null struct or one whose `size` is
// smaller than the library's.
using VellicorReadTunnelCountersFn = int (*)(VellicorTunnelCounters* counters);
}

inline constexpr char kVellicorReadTunnelCountersSymbol[] = "VellicorReadTunnelCounters";
