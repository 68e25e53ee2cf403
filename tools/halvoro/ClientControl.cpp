/*
 * Serves status and stop requests while the tunnel runs on another thread. Status is built from
 * the caller's source or from the shared progress; a stop request raises the shared flag, and its
 * answer stays held until Finish supplies the exit code.
 */
#include "tools/halvoro/ClientControl.h"

#include "tools/halvoro/ClientOutput.h"
#include "tools/control/ControlPath.h"

namespace halvoro {

ClientControl::ClientControl(TunnelIdentity identity, std::atomic<bool>& stopSignal, IdentitySource current)
    : identity_(std::move(identity)), stopSignal_(stopSignal), current_(std::move(current)) {
  try {
    server_ = std::make_unique<control::ControlServer>(
        control::ControlDirectory(), identity_.name, [this](const nlohmann::json& request) { return Handle(request); });
  } catch (const control::ControlSocketInUse& e) {
    // Keeps the exception type, so a name in use still reaches the caller while other failures
    // only warn.
    throw control::ControlSocketInUse("a client named \"" + identity_.name + "\" is already running (" + e.what() + ")");
  } catch (const std::exception& e) {
    // No private place for the socket is no reason to refuse the tunnel: it runs without one.
    WriteWarningLine(std::string("halvoro: no control socket (halvoro status and down will not reach this client): ") +
                           e.what());
  }
}

control::ControlAnswer ClientControl::Handle(const nlohmann::json& request) {
  // A request without a string command becomes an empty command and gets the unknown-command
  // answer instead of throwing.
  const std::string command =
      request.is_object() && request.contains("command") && request["command"].is_string() ? request["command"] : "";
  if (command == "status") {
    if (current_) {
      TunnelIdentity identity = current_();
      identity.name = identity_.name;
      identity.device = identity_.device;
      return {ToJson(CollectTunnelStatus(identity))};
    }
    TunnelIdentity identity = identity_;
    // One snapshot supplies all three fields, so they come from the same reading.
    const TunnelProgress::Snapshot now = progress_.Read();
    identity.state = now.state;
    identity.path = now.path;
    identity.connectedSince = now.connectedSince;
    return {ToJson(CollectTunnelStatus(identity))};
  }
  if (command == "down") {
    // The same stop as SIGINT; the answer waits until the run has finished it.
    stopSignal_.store(true);
    return {nlohmann::json::object(), true};
  }
  return {nlohmann::json{{"error", "unknown command (known: status, down)"}}};
}

void ClientControl::Finish(int exitCode) {
  // There is no server when the constructor could only warn.
  if (!server_) return;
  server_->AnswerHeld(nlohmann::json{{"stopped", true}, {"exit_code", exitCode}});
  server_->Close();
}

// Every channel but "tun" shares the name "memory", so a second such run collides with the first.
std::string ControlNameFor(const std::string& channel, const std::string& tunName) {
  return channel == "tun" ? tunName : "memory";
}

}  // namespace halvoro
