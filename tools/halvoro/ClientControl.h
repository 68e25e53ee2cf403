#pragma once
// The control socket of `halvoro up`: `halvoro status` asks it for the tunnel's status, `halvoro
// down` raises the same stop as SIGINT and is answered once the whole stop has run (Finish).
//
// Requests (one JSON line): {"command": "status"} -> the TunnelStatus JSON;
// {"command": "down"} -> held until Finish, then {"stopped": true, "exit_code": N}.
// Nothing that crosses it carries the password: the status is built from the identity, the
// progress and the platform's and plug-in's figures only.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tools/control/ControlServer.h"
#include "tools/halvoro/TunnelProgress.h"
#include "tools/halvoro/TunnelStatus.h"

namespace halvoro {

class ClientControl {
 public:
  // Where the tunnel stands when another program than `up` follows it (the web page): state,
  // path, server, route and connected since, read at each `status`.
  using IdentitySource = std::function<TunnelIdentity()>;

  // Opens `<control directory>/<identity.name>.sock`. control::ControlSocketInUse when another
  // client runs under the name. A socket that cannot be made (no private directory for this user,
  // say) leaves a warning line on standard error and the run goes on without one. `stopSignal`
  // must outlive this object. With `current`, `status` takes all but the name and device from it
  // instead of progress(); `current` is called on the socket's listener thread.
  ClientControl(TunnelIdentity identity, std::atomic<bool>& stopSignal, IdentitySource current = {});

  TunnelProgress& progress() { return progress_; }
  // The run has ended with `exitCode`: answers every waiting `down`, removes the socket.
  void Finish(int exitCode);

 private:
  control::ControlAnswer Handle(const nlohmann::json& request);

  const TunnelIdentity identity_;
  std::atomic<bool>& stopSignal_;
  const IdentitySource current_;
  TunnelProgress progress_;
  std::unique_ptr<control::ControlServer> server_;  // last: its listener uses the members above
};

// The name of an `up` run's control socket: the TUN device's name, or "memory".
std::string ControlNameFor(const std::string& channel, const std::string& tunName);

}  // namespace halvoro
