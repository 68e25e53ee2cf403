// Control socket names and the directory they live in: a name from the command line never
// reaches outside the directory, and the directory must be the user's alone.
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/control/ControlTestFolder.h"
#include "tools/control/ControlPath.h"

namespace {

namespace fs = std::filesystem;
using halvoro::control::CheckControlName;

TEST(ControlName, AcceptsDeviceLikeNames) {
  // The last name is 26 letters and 6 digits, 32 characters; with one more digit it is refused in
  // the next test.
  for (const char* name : {"memory", "halvoro0", "wg-1.x_y", "A", "server-4551", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_FALSE(CheckControlName(name)) << name;
  }
}

TEST(ControlName, RefusesWhatCouldLeaveTheDirectoryOrConfuse) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal: the one with the NUL has five characters, while a plain
  // C string would stop at "nul", which holds nothing to refuse.
  for (const std::string& name : {""s, "a/b"s, "/etc/passwd"s, ".."s, "."s, "../x"s, ".hidden"s, "-x"s, "a b"s, "tab\tname"s,
                                  "new\nline"s, "nul\0x"s, "caf\xc3\xa9"s, "abcdefghijklmnopqrstuvwxyz0123456"s}) {
    EXPECT_TRUE(CheckControlName(name)) << "accepted: " << name;
  }
}

TEST(ControlName, SocketPathRefusesBadNamesAndOverlongPaths) {
  EXPECT_EQ(halvoro::control::ControlSocketPath("/run/halvoro", "memory"), fs::path("/run/halvoro/memory.sock"));
  EXPECT_THROW(halvoro::control::ControlSocketPath("/run/halvoro", "../memory"), std::invalid_argument);
  // 101 characters of folder and 12 of "/memory.sock" make 113, more than the 108 bytes Linux
  // gives sun_path. The name is good, so the length alone causes the refusal.
  EXPECT_THROW(halvoro::control::ControlSocketPath("/" + std::string(100, 'd'), "memory"), std::invalid_argument);
}

TEST(ControlDirectory, MadeWithMode0700WhenMissing) {
  controltest::TestFolder folder;
  const fs::path directory = folder.path() / "halvoro";
  halvoro::control::PrepareControlDirectory(directory);
  struct stat info {};
  // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NO_THROW(halvoro::control::PrepareControlDirectory(directory));  // an existing good one
}

TEST(ControlDirectory, RefusesUnsafeDirectories) {
  controltest::TestFolder folder;
  const fs::path open = folder.path() / "open";
  // The mode is set by chmod after creation because the umask cuts the one create_directory uses:
  // with 022 the folder would come out as 0755, not writable by others.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_THROW(halvoro::control::PrepareControlDirectory(open), std::runtime_error);
  const fs::path groupWritable = folder.path() / "group";
  fs::create_directory(groupWritable);
  ::chmod(groupWritable.c_str(), 0770);
  EXPECT_THROW(halvoro::control::PrepareControlDirectory(groupWritable), std::runtime_error);
  // The target would pass by itself, being the user's own with mode 0700, so only the link can be
  // the cause of the refusal.
  const fs::path target = folder.path() / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  fs::create_directory_symlink(target, folder.path() / "link");
  EXPECT_THROW(halvoro::control::PrepareControlDirectory(folder.path() / "link"), std::runtime_error);
  std::ofstream(folder.path() / "file") << "x";
  EXPECT_THROW(halvoro::control::PrepareControlDirectory(folder.path() / "file"), std::runtime_error);
}

TEST(ControlDirectory, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  controltest::TestFolder folder;
  const fs::path foreign = folder.path() / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // The mode is the accepted 0700, which leaves the owner as the only thing wrong.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_THROW(halvoro::control::PrepareControlDirectory(foreign), std::runtime_error);
}

TEST(ControlDirectory, ListsClientSocketsOnly) {
  controltest::TestFolder folder;
  // bind creates the socket file and close leaves it behind, so these are files without a
  // listener: the listing goes by name and file type, not by whether a program answers.
  auto makeSocket = [&](const std::string& file) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder.path() / file).string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  };
  makeSocket("memory.sock");
  makeSocket("halvoro0.sock");
  makeSocket("server-4551.sock");
  makeSocket("other.socket");
  std::ofstream(folder.path() / "plain.sock") << "not a socket";
  // Names come back sorted and without ".sock", though memory was made first. server-4551 is left
  // out for its prefix, other.socket for its ending and plain.sock for being a regular file.
  EXPECT_EQ(halvoro::control::ListClientNames(folder.path()), (std::vector<std::string>{"halvoro0", "memory"}));
  EXPECT_TRUE(halvoro::control::ListClientNames(folder.path() / "missing").empty());
}

}  // namespace

namespace {

// A server may run as a user of its own that owns its folder; clients (root's, say) must never
// need that folder, so servers keep theirs apart. HALVORO_RUN_DIR replaces both.
TEST(ControlDirectory, ServersKeepTheirSocketsApartFromClients) {
  ::unsetenv("HALVORO_RUN_DIR");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  const auto client = halvoro::control::ControlDirectory();
  const auto server = halvoro::control::ControlDirectory(halvoro::control::kServerFolder);
  EXPECT_NE(client, server);
  // Steps over a netns- folder at the end of the path, so the comparison also holds when the tests
  // run in a private network namespace.
  const auto base = [](std::filesystem::path p) {
    if (p.filename().string().starts_with("netns-")) p = p.parent_path();
    return p.filename().string();
  };
  EXPECT_EQ(base(client), "halvoro");
  EXPECT_EQ(base(server), "halvoro-server");
  ::setenv("HALVORO_RUN_DIR", "/tmp/halvoro-test-run", 1);
  EXPECT_EQ(halvoro::control::ControlDirectory(), "/tmp/halvoro-test-run");
  EXPECT_EQ(halvoro::control::ControlDirectory(halvoro::control::kServerFolder), "/tmp/halvoro-test-run");
  ::unsetenv("HALVORO_RUN_DIR");
}

// Names are per network namespace: a client in a private one keeps its socket in a folder of its
// own, so a client of the same name elsewhere is no conflict.
TEST(ControlDirectory, APrivateNetworkNamespaceHasAFolderOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to enter a network namespace";
  ::unsetenv("HALVORO_RUN_DIR");
  const std::string here = halvoro::control::ControlDirectory().string();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // unshare changes only the calling process, so the child enters the new namespace and the test
  // process stays in its own. The child leaves by _exit, which keeps it from running on into the
  // other tests.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    const std::string there = halvoro::control::ControlDirectory().string();
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], there.data(), there.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string there;
  char buffer[256];
  // read returns 0 only once every write end is closed, which is why the parent closed its own
  // copy first; otherwise this loop would never end.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) there.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(there, here);
  EXPECT_TRUE(there.starts_with("/run/halvoro/netns-")) << here << " / " << there;
}

}  // namespace
