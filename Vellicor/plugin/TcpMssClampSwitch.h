#pragma once
// Whether the data path clamps the MSS of the TCP SYNs that pass the tunnel (TcpMssClamp.h): on
// unless the program hosting the plug-in turned it off (`halvoro up --no-mss-clamp`, through
// VellicorSetTcpMssClamp, TcpMssClampExport.h). Process-wide, like the one plug-in object of the
// process; a relaxed atomic word that Encapsulate and Decapsulate read once per packet (a plain
// load), so a change applies from the next packet on and nothing orders by it.
#include <atomic>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/TcpMssClamp.h"

namespace Vellicor {

namespace detail {
extern std::atomic<bool> tcpMssClampOn;
}

inline void SetTcpMssClamp(bool on) noexcept { detail::tcpMssClampOn.store(on, std::memory_order_relaxed); }
inline bool TcpMssClampOn() noexcept { return detail::tcpMssClampOn.load(std::memory_order_relaxed); }

// The data path's one call per packet and direction: the clamp, when it is on.
inline void ClampTcpMssWhenOn(MutableByteView packet) noexcept {
  if (TcpMssClampOn()) ClampTcpMss(packet);
}

}  // namespace Vellicor
