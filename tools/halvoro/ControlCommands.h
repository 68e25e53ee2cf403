#pragma once
// `halvoro status [NAME] [--json]` and `halvoro down [NAME]`: ask a running `halvoro up` through
// its control socket. `status` without NAME lists every running client (a table; with --json an
// array, "[]" when none runs); `down` without NAME stops the one running client, and says so when
// none runs, or several.
//
// Exit codes: 0 done; 1 a client did not answer or did not stop cleanly; 2 a bad NAME or
// several clients to choose from; 3 no client is running.
#include <string>

namespace halvoro {

inline constexpr int kNoClientExitCode = 3;

int RunStatus(const std::string& name, bool json);
int RunDown(const std::string& name);

}  // namespace halvoro
