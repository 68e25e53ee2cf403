// The control socket: one JSON line in, one JSON line out; the socket is the user's alone; a
// live program's socket is never taken over, a dead one's is; bad requests get an error answer
// and the listener goes on; held answers wait for AnswerHeld; the peer check keeps other users out.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "tests/control/ControlTestFolder.h"
#include "tools/control/ControlClient.h"
#include "tools/control/ControlServer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using halvoro::control::CallControl;
using halvoro::control::ControlAnswer;
using halvoro::control::ControlReply;
using halvoro::control::ControlServer;
using nlohmann::json;

// Leaves the second member of ControlAnswer at its default, so the answer goes out at once instead
// of being held; the "throw" command stands in for a handler that fails.
ControlAnswer Echo(const json& request) {
  if (request.value("command", std::string()) == "throw") throw std::runtime_error("handler failed");
  return {json{{"echo", request}}};
}

// The caller owns the returned descriptor; -1 covers a missing file as well as one nobody listens
// on.
int Connect(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` as they are and returns everything the server writes until it closes.
std::string RawExchange(const fs::path& path, const std::string& bytes) {
  // Two outcomes stay distinguishable for callers: "<no connection>" when the socket cannot be
  // reached, an empty string when the server closes without writing.
  const int fd = Connect(path);
  if (fd < 0) return "<no connection>";
  // Bounds each recv to 5 s, so a server that never closes ends the loop with an error instead of
  // hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// A socket file that nobody listens on, as a killed program leaves it.
void LeaveStaleSocket(const fs::path& path) {
  // bind alone creates the file; without listen, and with the descriptor closed below, a later
  // connect is refused although the path exists.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class ControlSocket : public ::testing::Test {
 protected:
  // Not created by the fixture: ControlServer makes it when missing, and tests that put something
  // there first create it themselves with mode 0700.
  fs::path directory() const { return folder_.path() / "run"; }
  fs::path socket(const std::string& name = "memory") const { return directory() / (name + ".sock"); }
  json Ask(const json& request, const std::string& name = "memory") {
    const ControlReply reply = CallControl(socket(name), request, 5s);
    // EXPECT rather than ASSERT, since ASSERT needs a void function; after a failure the test goes
    // on with whatever answer the reply holds.
    EXPECT_EQ(reply.kind, ControlReply::Kind::Answered) << reply.error;
    return reply.answer;
  }

  // A member, so it outlives the servers local to a test body and is removed after they are gone.
  controltest::TestFolder folder_;
};

TEST_F(ControlSocket, AnswersOneRequestPerConnectionAndIsTheUsersAlone) {
  ControlServer server(directory(), "memory", Echo);
  struct stat info {};
  ASSERT_EQ(::lstat(socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(directory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask({{"command", "status"}, {"n", i}}), (json{{"echo", {{"command", "status"}, {"n", i}}}}));
  // Close takes the socket file away too, so a later call reports NoServer rather than a failure.
  server.Close();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_EQ(CallControl(socket(), {{"command", "status"}}, 1s).kind, ControlReply::Kind::NoServer);
}

TEST_F(ControlSocket, StaleSocketIsReplaced) {
  fs::create_directory(directory());
  fs::permissions(directory(), fs::perms::owner_all);
  LeaveStaleSocket(socket());
  // A refused connection counts as NoServer, the same as a missing file.
  EXPECT_EQ(CallControl(socket(), {{"command", "status"}}, 1s).kind, ControlReply::Kind::NoServer);
  ControlServer server(directory(), "memory", Echo);
  EXPECT_TRUE(Ask({{"command", "status"}}).contains("echo"));
}

TEST_F(ControlSocket, LiveSocketIsRefusedAndKeepsServing) {
  ControlServer first(directory(), "memory", Echo);
  // The second server must find out that the first is alive without removing its file; the two
  // checks below would catch a takeover.
  EXPECT_THROW(ControlServer(directory(), "memory", Echo), halvoro::control::ControlSocketInUse);
  EXPECT_TRUE(fs::exists(socket()));
  EXPECT_TRUE(Ask({{"command", "status"}}).contains("echo"));
  ControlServer other(directory(), "halvoro0", Echo);  // another name is no conflict
  EXPECT_TRUE(Ask({{"command", "status"}}, "halvoro0").contains("echo"));
}

TEST_F(ControlSocket, SomethingElseUnderTheNameIsLeftAlone) {
  fs::create_directory(directory());
  fs::permissions(directory(), fs::perms::owner_all);
  std::ofstream(socket()) << "precious";
  EXPECT_THROW(ControlServer(directory(), "memory", Echo), std::runtime_error);
  std::ifstream kept(socket());
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "precious");
}

TEST_F(ControlSocket, BadRequestsGetAnErrorAnswerAndTheListenerGoesOn) {
  ControlServer server(directory(), "memory", Echo);
  for (const std::string line : {"not json\n", "{\n", "\n", "[1,2\n", "{\"command\": \"throw\"}\n"}) {
    const std::string answer = RawExchange(socket(), line);
    // ASSERT, because back() on an empty string is undefined.
    ASSERT_FALSE(answer.empty()) << line;
    EXPECT_EQ(answer.back(), '\n');
    EXPECT_TRUE(json::parse(answer).contains("error")) << line << " -> " << answer;
  }
  // A caller that connects and goes away, or one that never ends its line, costs nothing lasting.
  ::close(Connect(socket()));
  // 71680 bytes without a newline: the connection ends with nothing written back, not even an
  // error line.
  EXPECT_EQ(RawExchange(socket(), std::string(70 * 1024, 'x')), "");
  EXPECT_TRUE(Ask({{"command", "status"}}).contains("echo"));
}

TEST_F(ControlSocket, HeldAnswerWaitsWhileOthersAreServed) {
  // `true` marks the answer as held: the caller does not get the empty object beside it but the
  // one passed to AnswerHeld.
  ControlServer server(directory(), "memory", [](const json& request) -> ControlAnswer {
    if (request.value("command", std::string()) == "down") return {json::object(), true};
    return {json{{"state", "Connected"}}};
  });
  // CallControl blocks until it is answered, so it needs a thread of its own while this one asks
  // for the status.
  auto held = std::async(std::launch::async, [&] { return CallControl(socket(), {{"command", "down"}}, 10s); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(Ask({{"command", "status"}}), (json{{"state", "Connected"}}));
  server.AnswerHeld({{"stopped", true}, {"exit_code", 0}});
  const ControlReply reply = held.get();
  ASSERT_EQ(reply.kind, ControlReply::Kind::Answered) << reply.error;
  EXPECT_EQ(reply.answer, (json{{"stopped", true}, {"exit_code", 0}}));
}

TEST_F(ControlSocket, ClosingWithAHeldCallerEndsItsWaitWithoutAnAnswer) {
  auto server = std::make_unique<ControlServer>(directory(), "memory",
                                                [](const json&) { return ControlAnswer{json::object(), true}; });
  auto held = std::async(std::launch::async, [&] { return CallControl(socket(), {{"command", "down"}}, 10s); });
  // Gives the call time to reach the server. If the server went first, the caller would find no
  // socket and get NoServer instead of Failed.
  std::this_thread::sleep_for(100ms);
  server.reset();
  const ControlReply reply = held.get();
  EXPECT_EQ(reply.kind, ControlReply::Kind::Failed);
  EXPECT_FALSE(reply.error.empty());
}

TEST_F(ControlSocket, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ControlServer server(directory(), "memory", Echo);
  // Opened up only for this test, so that the other user gets as far as the peer check.
  ::chmod(folder_.path().c_str(), 0755);
  ::chmod(directory().c_str(), 0755);
  ::chmod(socket().c_str(), 0666);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // The group goes first: after setuid the process is no longer root and setgid would fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string answer = RawExchange(socket(), "{\"command\":\"status\"}\n");
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The exact text shows that the connection was accepted and then turned down by the server; a
  // refusal by file permissions would have given "<no connection>".
  EXPECT_EQ(answer, "{\"error\":\"permission denied\"}\n");
}

}  // namespace
