#pragma once
// The asking side of a control socket: connect, send one JSON request line, wait (bounded) for
// one JSON answer line.
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace halvoro::control {

struct ControlReply {
  enum class Kind {
    Answered,  // `answer` holds the program's answer (which may be {"error": ...})
    NoServer,  // no socket there, or a stale one nobody listens on
    Failed,    // connected, but no usable answer in time; `error` says why
  };
  Kind kind = Kind::Failed;
  nlohmann::json answer;
  std::string error;
};

ControlReply CallControl(const std::filesystem::path& socket, const nlohmann::json& request,
                         std::chrono::milliseconds timeout);

}  // namespace halvoro::control
