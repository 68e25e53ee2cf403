#pragma once
// Runs a program directly (posix_spawn, no shell), with `input` as its standard input and the
// caller's standard output and error, and waits for it. Arguments are passed as they are, so no
// text in them can change what runs.
#include <string>
#include <vector>

namespace platform::vpn {

// Returns the program's exit status (0-255), or 128 + the signal number when a signal ended it.
// Raises PlatformError when the program cannot be started.
int RunProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& input);

}  // namespace platform::vpn
