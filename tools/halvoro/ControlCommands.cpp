#include "tools/halvoro/ControlCommands.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/foundation/Console.h"
#include "tools/control/ControlClient.h"
#include "tools/control/ControlPath.h"
#include "tools/halvoro/TunnelStatus.h"

namespace halvoro {
namespace {

using namespace std::chrono_literals;
constexpr auto kStatusTimeout = 5s;
// The client's own stop is bounded by 10 s to "Disconnected" and 5 s to its end.
constexpr auto kDownTimeout = 20s;
constexpr auto kSocketGoneLimit = 5s;

struct Target {
  std::filesystem::path socket;
  std::string name;
};

// The socket of NAME, or of the one running client when NAME is empty; otherwise the exit code
// after the line that says why.
std::optional<Target> FindTarget(const std::string& name, int& exitCode) {
  std::filesystem::path directory;
  try {
    directory = control::ControlDirectory();
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("halvoro: ") + e.what());
    exitCode = 1;
    return std::nullopt;
  }
  std::string chosen = name;
  if (chosen.empty()) {
    const auto names = control::ListClientNames(directory);
    if (names.empty()) {
      platform::WriteErrLine("halvoro: no client is running (no control socket in " + directory.string() + ")");
      exitCode = kNoClientExitCode;
      return std::nullopt;
    }
    if (names.size() > 1) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      platform::WriteErrLine("halvoro: several clients are running (" + list + "): name one");
      exitCode = 2;
      return std::nullopt;
    }
    chosen = names.front();
  }
  if (auto refused = control::CheckControlName(chosen)) {
    platform::WriteErrLine("halvoro: " + *refused);
    exitCode = 2;
    return std::nullopt;
  }
  return Target{control::ControlSocketPath(directory, chosen), chosen};
}

// The reply's failure as the line for standard error and the exit code; nothing for an answer
// without an error.
std::optional<int> ReportFailure(const control::ControlReply& reply, const Target& target) {
  switch (reply.kind) {
    case control::ControlReply::Kind::NoServer:
      platform::WriteErrLine("halvoro: no client is running as \"" + target.name + "\"");
      return kNoClientExitCode;
    case control::ControlReply::Kind::Failed:
      platform::WriteErrLine("halvoro: the client \"" + target.name + "\" did not answer: " + reply.error);
      return 1;
    case control::ControlReply::Kind::Answered:
      if (reply.answer.is_object() && reply.answer.contains("error")) {
        platform::WriteErrLine("halvoro: the client \"" + target.name + "\" refused: " + reply.answer["error"].dump());
        return 1;
      }
      return std::nullopt;
  }
  return 1;
}

}  // namespace

int RunStatus(const std::string& name, bool json) {
  int exitCode = 0;
  const auto target = FindTarget(name, exitCode);
  if (!target) return exitCode;
  const auto reply = control::CallControl(target->socket, {{"command", "status"}}, kStatusTimeout);
  if (auto failed = ReportFailure(reply, *target)) return *failed;
  try {
    const TunnelStatus status = TunnelStatusFromJson(reply.answer);
    if (json) {
      platform::WriteOutLine(ToJson(status).dump(2));
    } else {
      std::string block = FormatTunnelStatus(status);
      if (!block.empty() && block.back() == '\n') block.pop_back();
      platform::WriteOutLine(block);
    }
  } catch (const nlohmann::json::exception& e) {
    platform::WriteErrLine("halvoro: the client \"" + target->name + "\" answered an unknown status: " + e.what());
    return 1;
  }
  return 0;
}

int RunDown(const std::string& name) {
  int exitCode = 0;
  const auto target = FindTarget(name, exitCode);
  if (!target) return exitCode;
  const auto reply = control::CallControl(target->socket, {{"command", "down"}}, kDownTimeout);
  if (auto failed = ReportFailure(reply, *target)) return *failed;
  const int clientExit = reply.answer.value("exit_code", -1);
  // The answer comes as the client's last step; its socket goes as it exits.
  const auto deadline = std::chrono::steady_clock::now() + kSocketGoneLimit;
  std::error_code error;
  while (std::filesystem::exists(target->socket, error) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (clientExit != 0) {
    platform::WriteErrLine("halvoro: the client \"" + target->name + "\" stopped, but not cleanly (exit code " +
                           std::to_string(clientExit) + ")");
    return 1;
  }
  platform::WriteOutLine("halvoro: \"" + target->name + "\" stopped");
  return 0;
}

}  // namespace halvoro
