#include "platform/linux/ResolvconfNameServers.h"

#include <unistd.h>

#include "platform/foundation/Console.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/linux/RunProgram.h"

namespace platform::vpn {
namespace {

std::string Joined(const std::vector<std::string>& servers) {
  std::string text;
  for (const auto& server : servers) text += (text.empty() ? "" : ", ") + server;
  return text;
}

}  // namespace

ResolvconfNameServers::ResolvconfNameServers(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

std::string ResolvconfNameServers::FindProgram() const {
  // Order decides: with two executable candidates the earlier one is used. An empty result means
  // none was found.
  for (const auto& candidate : candidates_) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool ResolvconfNameServers::Apply(const std::string& interfaceName, const std::vector<std::string>& servers) {
  if (servers.empty()) return false;
  const std::string program = FindProgram();
  if (program.empty()) {
    WriteErrLine("Name servers " + Joined(servers) +
                 " not applied: resolvconf is not installed, so the system's name resolution is left as it is.");
    return false;
  }
  std::string input;
  for (const auto& server : servers) input += "nameserver " + server + "\n";
  std::string failure;
  try {
    const int status = RunProgram(program, {"-a", interfaceName}, input);
    if (status == 0) return true;
    failure = program + " exited with status " + std::to_string(status);
  } catch (const PlatformError& error) {
    failure = error.messageUtf8();
  }
  WriteErrLine("Name servers " + Joined(servers) + " not applied: " + failure + ".");
  return false;
}

void ResolvconfNameServers::Remove(const std::string& interfaceName) {
  const std::string program = FindProgram();
  // Unlike in Apply, a missing program is an error here, because servers applied earlier would
  // stay in force.
  if (program.empty()) throw PlatformError(E_FAIL, "resolvconf has gone, the name servers of " + interfaceName + " stay");
  const int status = RunProgram(program, {"-d", interfaceName}, "");
  if (status != 0) {
    throw PlatformError(E_FAIL, program + " -d " + interfaceName + " exited with status " + std::to_string(status));
  }
}

bool ResolvconfNameServers::RemoveLeftover(const std::string& interfaceName) {
  const std::string program = FindProgram();
  if (program.empty()) return false;
  std::string failure;
  // A program that cannot be started and one that exits with a nonzero status end alike, in the
  // debug line below.
  try {
    const int status = RunProgram(program, {"-d", interfaceName}, "");
    if (status == 0) return true;
    failure = "exited with status " + std::to_string(status);
  } catch (const PlatformError& error) {
    failure = error.messageUtf8();
  }
  OutputDebugStringUtf8("TUN channel: " + program + " -d " + interfaceName + " (leftover name servers): " + failure + "\n");
  return false;
}

}  // namespace platform::vpn
