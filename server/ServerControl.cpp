#include "server/ServerControl.h"

#include <chrono>
#include <iostream>

#include "server/ServerStatus.h"
#include "tools/control/ControlClient.h"
#include "tools/control/ControlPath.h"

namespace halvoro::server {

std::unique_ptr<control::ControlServer> OpenServerControl(const ReferenceServer& server, bool forwarding,
                                                          const std::function<void(const std::string&)>& warn) {
  const std::string name = ServerControlName(server.Port());
  auto handler = [&server, forwarding](const nlohmann::json& request) -> control::ControlAnswer {
    if (request.is_object() && request.value("command", std::string()) == "status") {
      std::optional<linuxnet::Endpoint> after;
      if (const auto it = request.find("after"); it != request.end() && it->is_string()) {
        after = linuxnet::ParseEndpointText(it->get<std::string>());
        if (!after) return {nlohmann::json{{"error", "\"after\" is not an address:port"}}};
      }
      return {CollectServerStatus(server, forwarding, after)};
    }
    return {nlohmann::json{{"error", "unknown command (known: status)"}}};
  };
  try {
    return std::make_unique<control::ControlServer>(control::ControlDirectory(control::kServerFolder), name, handler);
  } catch (const control::ControlSocketInUse&) {
    throw;
  } catch (const std::exception& e) {
    if (warn) warn(std::string("no control socket (halvoro-server status will not reach this server): ") + e.what());
    return nullptr;
  }
}

int RunServerStatus(std::uint16_t port, bool json) {
  try {
    const auto socket = control::ControlSocketPath(control::ControlDirectory(control::kServerFolder), ServerControlName(port));
    nlohmann::json request{{"command", "status"}};
    auto reply = control::CallControl(socket, request, std::chrono::seconds(5));
    // Further pages of sessions, until the server names no next one.
    while (reply.kind == control::ControlReply::Kind::Answered && reply.answer.is_object() &&
           reply.answer.contains("next") && reply.answer["next"].is_string()) {
      request["after"] = reply.answer["next"];
      auto page = control::CallControl(socket, request, std::chrono::seconds(5));
      if (page.kind != control::ControlReply::Kind::Answered || !page.answer.contains("sessions")) {
        // A failed or refused page replaces everything gathered so far, so the checks below report
        // it and no partial list is printed.
        reply = std::move(page);
        break;
      }
      for (auto& session : page.answer["sessions"]) reply.answer["sessions"].push_back(std::move(session));
      // A page without "next" counts as null, which ends the loop.
      reply.answer["next"] = page.answer.value("next", nlohmann::json(nullptr));
    }
    if (reply.kind == control::ControlReply::Kind::Answered && reply.answer.is_object()) reply.answer.erase("next");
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
