#include "tools/halvoro/ControlCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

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

// The folders where this namespace's clients put their sockets: the control directory and, when
// that is the machine's own (no "netns-" folder), also the "netns-<inode>" folder of this very
// namespace. A client that cannot read PID 1's namespace (the systemd unit, which has no
// CAP_SYS_PTRACE) cannot tell that it runs in the machine's namespace and puts its socket there.
std::vector<std::filesystem::path> ClientSocketFolders(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> folders{directory};
  if (directory.filename().string().starts_with("netns-")) return folders;
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) == 0) folders.push_back(directory / ("netns-" + std::to_string(own.st_ino)));
  return folders;
}

std::optional<std::filesystem::path> ClientDirectory(int& exitCode) {
  try {
    return control::ControlDirectory();
  } catch (const std::exception& e) {
    platform::WriteErrLine(std::string("halvoro: ") + e.what());
    exitCode = 1;
    return std::nullopt;
  }
}

// Every client socket in those folders (stale ones of killed clients too), by name.
std::vector<Target> ListTargets(const std::filesystem::path& directory) {
  std::vector<Target> targets;
  for (const auto& folder : ClientSocketFolders(directory)) {
    for (const auto& name : control::ListClientNames(folder)) {
      targets.push_back({control::ControlSocketPath(folder, name), name});
    }
  }
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.name < b.name; });
  return targets;
}

// The socket of NAME, or of the one running client when NAME is empty; otherwise the exit code
// after the line that says why.
std::optional<Target> FindTarget(const std::string& name, int& exitCode) {
  const auto directory = ClientDirectory(exitCode);
  if (!directory) return std::nullopt;
  if (name.empty()) {
    const auto targets = ListTargets(*directory);
    if (targets.empty()) {
      platform::WriteErrLine("halvoro: no client is running (no control socket in " + directory->string() + ")");
      exitCode = kNoClientExitCode;
      return std::nullopt;
    }
    if (targets.size() > 1) {
      std::string list;
      for (const auto& t : targets) list += (list.empty() ? "" : ", ") + t.name;
      platform::WriteErrLine("halvoro: several clients are running (" + list + "): name one");
      exitCode = 2;
      return std::nullopt;
    }
    return targets.front();
  }
  if (auto refused = control::CheckControlName(name)) {
    platform::WriteErrLine("halvoro: " + *refused);
    exitCode = 2;
    return std::nullopt;
  }
  for (const auto& folder : ClientSocketFolders(*directory)) {
    Target target{control::ControlSocketPath(folder, name), name};
    std::error_code error;
    if (std::filesystem::exists(target.socket, error)) return target;
  }
  return Target{control::ControlSocketPath(*directory, name), name};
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

namespace {

// `halvoro status` without NAME: every client that answers, as a table or a JSON array. Stale
// sockets (no one listening) are left out; a client that does not answer is named on standard
// error and makes the exit code 1.
int ListEveryClient(bool json) {
  int exitCode = 0;
  const auto directory = ClientDirectory(exitCode);
  if (!directory) return exitCode;
  std::vector<TunnelStatus> statuses;
  for (const auto& target : ListTargets(*directory)) {
    const auto reply = control::CallControl(target.socket, {{"command", "status"}}, kStatusTimeout);
    if (reply.kind == control::ControlReply::Kind::NoServer) continue;
    if (auto failed = ReportFailure(reply, target)) {
      exitCode = *failed;
      continue;
    }
    try {
      statuses.push_back(TunnelStatusFromJson(reply.answer));
    } catch (const nlohmann::json::exception& e) {
      platform::WriteErrLine("halvoro: the client \"" + target.name + "\" answered an unknown status: " + e.what());
      exitCode = 1;
    }
  }
  if (json) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& status : statuses) array.push_back(ToJson(status));
    platform::WriteOutLine(array.dump(2));
  } else if (!statuses.empty()) {
    std::string table = FormatTunnelTable(statuses);
    if (!table.empty() && table.back() == '\n') table.pop_back();
    platform::WriteOutLine(table);
  }
  if (statuses.empty() && exitCode == 0) {
    if (!json) platform::WriteErrLine("halvoro: no client is running (no control socket in " + directory->string() + ")");
    return kNoClientExitCode;
  }
  return exitCode;
}

}  // namespace

int RunStatus(const std::string& name, bool json) {
  if (name.empty()) return ListEveryClient(json);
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
