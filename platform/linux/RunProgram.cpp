#include "platform/linux/RunProgram.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/PlatformError.h"

extern char** environ;

namespace platform::vpn {
namespace {

[[noreturn]] void Fail(const std::string& path, const char* step, int error) {
  throw PlatformError(E_FAIL, "Running " + path + " failed (" + step + "): " + std::strerror(error));
}

}  // namespace

int RunProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& input) {
  // The input goes through an in-memory file rather than a pipe: the program may exit without
  // reading it, and nothing can block or raise SIGPIPE.
  const int inputFd = ::memfd_create("program-input", MFD_CLOEXEC);
  if (inputFd < 0) Fail(path, "memfd_create", errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{inputFd};
  // A write may take only part of the data, so each round goes on from what was written; empty
  // input skips the loop.
  for (std::size_t written = 0; written < input.size();) {
    const ssize_t n = ::write(inputFd, input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, "writing its input", errno);
    written += static_cast<std::size_t>(n);
  }
  // The child shares this descriptor's offset, so without rewinding it would start at the end and
  // read nothing.
  if (::lseek(inputFd, 0, SEEK_SET) < 0) Fail(path, "lseek", errno);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(path);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into argvStrings, which must not change from here until the spawn.
  for (auto& text : argvStrings) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) Fail(path, "posix_spawn_file_actions_init", error);
  // The duplicate on standard input lacks close-on-exec, so it survives into the program while
  // inputFd itself closes.
  int error = posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
  pid_t child = -1;
  if (error == 0) error = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Fail(path, "posix_spawn", error);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) Fail(path, "waitpid", errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137, which a program exiting with 137 would also give.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace platform::vpn
