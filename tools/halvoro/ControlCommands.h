#pragma once
// `halvoro status [NAME] [--json]` and `halvoro down [NAME]`: ask a running `halvoro up` through
// its control socket. Without NAME the one running client is meant; with none running, or several,
// the command says so.
//
// Exit codes: 0 done; 1 the client did not answer or did not stop cleanly; 2 a bad NAME or
// several clients to choose from; 3 no client is running.
#include <string>

namespace halvoro {

inline constexpr int kNoClientExitCode = 3;

int RunStatus(const std::string& name, bool json);
int RunDown(const std::string& name);

}  // namespace halvoro
