#pragma once
// The control socket of a running halvoro-server ("server-<port>" in the control directory, see
// tools/control) and the `halvoro-server status` call that asks it.
//
// Request {"command": "status"} -> CollectServerStatus JSON. The listener thread builds it from
// the server's atomic counters and a copy of its sessions taken under the session lock; the
// server's I/O thread never waits for the control socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/control/ControlServer.h"
#include "server/ReferenceServer.h"

namespace halvoro::server {

// Opens the control socket of the started `server` (which must outlive the result). Another live
// server on the same port raises control::ControlSocketInUse. A socket that cannot be made (no
// private directory for this user, say) is no reason to stop serving: `warn` hears why and the
// result is null.
std::unique_ptr<control::ControlServer> OpenServerControl(const ReferenceServer& server, bool forwarding,
                                                          const std::function<void(const std::string&)>& warn);

// `halvoro-server status`: asks the server on UDP port `port` and prints its status (JSON with
// `json`). Exit codes: 0 printed; 1 no usable answer; 3 no server running on that port.
int RunServerStatus(std::uint16_t port, bool json);

}  // namespace halvoro::server
