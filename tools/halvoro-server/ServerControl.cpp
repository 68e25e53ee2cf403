/*
 * Both ends of the status query over a control socket: one answers from a live ReferenceServer,
 * the other asks, prints and returns an exit code. They meet because each builds the socket path
 * from the same folder and the name derived from the port. A refusal travels as an ordinary JSON
 * answer with an "error" key, which the asking side checks for.
 */
#include "tools/halvoro-server/ServerControl.h"

#include <chrono>
#include <iostream>

#include "tools/control/ControlClient.h"
#include "tools/control/ControlPath.h"
#include "tools/halvoro-server/ServerStatus.h"

namespace halvoro::server {

// The handler keeps a reference to `server`, which must outlive the returned ControlServer. Call
// it after Start: with a configured port of 0, Port() has no real number to name the socket by
// before that.
std::unique_ptr<control::ControlServer> OpenServerControl(const ReferenceServer& server, bool forwarding,
                                                          const std::function<void(const std::string&)>& warn) {
  const std::string name = ServerControlName(server.Port());
  auto handler = [&server, forwarding](const nlohmann::json& request) -> control::ControlAnswer {
    if (request.is_object() && request.value("command", std::string()) == "status") {
      return {CollectServerStatus(server, forwarding)};
    }
    return {nlohmann::json{{"error", "unknown command (known: status)"}}};
  };
  try {
    return std::make_unique<control::ControlServer>(control::ControlDirectory(control::kServerFolder), name, handler);
  } catch (const control::ControlSocketInUse&) {
    // Rethrown ahead of the general catch, which would turn it into a warning and nullptr.
    throw;
  } catch (const std::exception& e) {
    if (warn) warn(std::string("no control socket (halvoro-server status will not reach this server): ") + e.what());
    return nullptr;
  }
}

// Returns 0 once an answer is printed, 3 when no server is found for the port, 1 for other
// failures.
int RunServerStatus(std::uint16_t port, bool json) {
  try {
    const auto socket = control::ControlSocketPath(control::ControlDirectory(control::kServerFolder), ServerControlName(port));
    const auto reply = control::CallControl(socket, {{"command", "status"}}, std::chrono::seconds(5));
    if (reply.kind == control::ControlReply::Kind::NoServer) {
      std::cerr << "halvoro-server: no server is running on port " << port << " (no control socket " << socket.string()
                << ")" << std::endl;
      return 3;
    }
    if (reply.kind == control::ControlReply::Kind::Failed) {
      std::cerr << "halvoro-server: the server on port " << port << " did not answer: " << reply.error << std::endl;
      return 1;
    }
    if (reply.answer.contains("error")) {
      std::cerr << "halvoro-server: the server on port " << port << " refused: " << reply.answer["error"].dump()
                << std::endl;
      return 1;
    }
    if (json) {
      std::cout << reply.answer.dump(2) << std::endl;
    } else {
      std::cout << FormatServerStatus(reply.answer) << std::flush;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "halvoro-server: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace halvoro::server
