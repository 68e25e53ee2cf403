// `halvoro status` and `halvoro down` against a running `halvoro up` (memory channel) and the
// reference server on loopback, and `halvoro-server status` beside them: the JSON shape, the
// human block, no client (exit 3), a second client of the same name, a stale socket of a killed
// client, and the password in none of it. Each test runs in a private network namespace of its
// own (root only), with control sockets in a folder of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/ClientProcess.h"
#include "server/ReferenceServer.h"
#include "server/ServerControl.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The reference server and its control run inside the test process, while clients and status
// commands are separate programs. They find one another through the run folder and the server's
// port.
class StatusAndDown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves folder_ empty and both server pointers null. GoogleTest still calls
    // TearDown after a skipped SetUp, which is why that method tests for them.
    if (::geteuid() != 0 || !clitest::EnterPrivateNetwork()) {
      GTEST_SKIP() << "needs root to run in a private network namespace";
    }
    folder_ = fs::temp_directory_path() / ("halvoro-cli-status-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("HALVORO_RUN_DIR", runDir().c_str(), 1);
    halvoro::server::ServerConfig config;
    // Port 0 lets the system pick a free port, so the real one has to be asked from
    // server_->Port() after Start.
    config.port = 0;
    // The short interval gets the two keep-alive echoes the first test waits for within about half
    // a second.
    config.keepAliveInterval = 200ms;
    config.password = password_;
    server_ = std::make_unique<halvoro::server::ReferenceServer>(std::move(config));
    server_->Start();
    serverControl_ = halvoro::server::OpenServerControl(*server_, false, {});
  }
  void TearDown() override {
    // The control was opened on *server_, so it goes first, before the server is stopped.
    serverControl_.reset();
    if (server_) server_->Stop();
    ::unsetenv("HALVORO_RUN_DIR");
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  fs::path runDir() const { return folder_ / "run"; }
  // Child programs get the run folder and the password from here; this process, which hosts the
  // server's control, has the folder set by SetUp.
  std::vector<std::string> Environment() const {
    return {"HALVORO_PASSWORD=" + password_, "XDG_DATA_HOME=" + folder_.string(), "HALVORO_RUN_DIR=" + runDir().string()};
  }
  // The caller names the output file so that two clients started in one test do not share one.
  std::unique_ptr<clitest::ClientProcess> StartUp(const std::string& output) {
    // make_unique cannot deduce a type from a braced list, so the arguments are written as an
    // explicit vector.
    return std::make_unique<clitest::ClientProcess>(
        HALVORO_CLI_PATH,
        std::vector<std::string>{"up", "--channel", "memory", "--host", "127.0.0.1", "--port",
                                 std::to_string(server_->Port()), "--mac", "02:00:5E:10:00:01"},
        Environment(), folder_ / output);
  }

  struct Run {
    int exitCode;
    std::string output;
  };
  // Runs either program to its end. The counter gives each run its own output file, and a run that
  // has not exited after 30 s comes back as -1.
  Run Program(const std::string& program, const std::vector<std::string>& args) {
    clitest::ClientProcess process(program, args, Environment(), folder_ / ("run-" + std::to_string(runs_++)));
    const auto code = process.WaitForExit(30s);
    Run run{code.value_or(-1), process.Output()};
    // Checking here covers each status, down and second `up` run without a line in the tests.
    // Clients from StartUp do not pass through this method, so their output has to be searched
    // separately.
    EXPECT_EQ(run.output.find(password_), std::string::npos) << "the password was shown: " << run.output;
    return run;
  }
  Run Halvoro(const std::vector<std::string>& args) { return Program(HALVORO_CLI_PATH, args); }

  // `halvoro status memory --json` until `ready` holds for it (bounded).
  template <class Ready>
  nlohmann::json StatusWhen(Ready ready) {
    nlohmann::json status;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      const Run run = Halvoro({"status", "memory", "--json"});
      // Another exit code is not a failure yet: the client may not be answering, so the loop tries
      // again.
      if (run.exitCode == 0) {
        status = nlohmann::json::parse(run.output);
        if (ready(status)) return status;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // This records a failure without ending the test, and the caller gets the last status read,
    // which is null if no run succeeded.
    ADD_FAILURE() << "status never got ready; last: " << status.dump();
    return status;
  }

  // The process id makes the text unlikely to appear in the output by chance, so finding it means
  // the password was printed.
  const std::string password_ = "status secret " + std::to_string(::getpid());
  fs::path folder_;
  int runs_ = 0;
  std::unique_ptr<halvoro::server::ReferenceServer> server_;
  std::unique_ptr<halvoro::control::ControlServer> serverControl_;
};

TEST_F(StatusAndDown, StatusWhileUpThenDownStopsItCleanly) {
  Run none = Halvoro({"status"});
  EXPECT_EQ(none.exitCode, 3) << none.output;
  EXPECT_NE(none.output.find("no client is running"), std::string::npos) << none.output;
  Run noneJson = Halvoro({"status", "--json"});
  EXPECT_EQ(noneJson.exitCode, 3) << noneJson.output;
  // With no client the JSON form still prints a valid empty array, and the exit code 3 carries the
  // news.
  EXPECT_EQ(noneJson.output, "[]\n");
  EXPECT_EQ(Halvoro({"down"}).exitCode, 3);

  auto up = StartUp("up.out");
  ASSERT_TRUE(up->WaitForLine("status: Connected (Relay)", 20s)) << up->Output();
  const std::string server = "127.0.0.1:" + std::to_string(server_->Port());

  // value() falls back to 0 while the key is absent. Waiting for two echoes is what makes the "at
  // least 2" checks below hold without further waiting.
  const nlohmann::json status = StatusWhen([](const nlohmann::json& s) { return s.value("keepalives_echoed", 0) >= 2; });
  for (const char* key : {"name", "state", "path", "server", "peer", "connected_since", "device", "route", "ip_packets_in",
                          "ip_packets_out", "ip_bytes_in", "ip_bytes_out", "datagrams_in", "datagrams_out",
                          "fragments_in", "fragments_out", "decryption_failures", "dropped", "keepalives_echoed",
                          "seconds_since_last_datagram", "seconds_until_inactivity_limit"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }
  EXPECT_EQ(status["name"], "memory");
  EXPECT_EQ(status["device"], "memory");
  EXPECT_EQ(status["state"], "Connected");
  EXPECT_EQ(status["path"], "Relay");
  EXPECT_EQ(status["server"], server);
  EXPECT_EQ(status["peer"], server);
  EXPECT_EQ(status["route"], "0.0.0.0/0.0.0.0");
  EXPECT_TRUE(status["connected_since"].is_number_integer());
  // The tunnel socket's traffic (the establishment has sockets of its own): keep-alives in, each
  // echoed once.
  EXPECT_GE(status["datagrams_in"].get<int>(), 2);
  EXPECT_GE(status["datagrams_out"].get<int>(), 2);
  EXPECT_EQ(status["decryption_failures"], 0);
  // Keep-alives arrive every 200 ms, so little of the limit should have run down. The range of 20
  // to 30 s leaves room for a slow machine.
  const double left = status["seconds_until_inactivity_limit"].get<double>();
  EXPECT_GT(left, 20.0);
  EXPECT_LE(left, 30.0);

  // Without NAME: every running client, as an array of the same objects and as a table.
  const Run list = Halvoro({"status", "--json"});
  // This has to be an ASSERT, because parsing the output of a failed run could throw.
  ASSERT_EQ(list.exitCode, 0) << list.output;
  const nlohmann::json array = nlohmann::json::parse(list.output);
  ASSERT_TRUE(array.is_array() && array.size() == 1u) << list.output;
  EXPECT_EQ(array[0]["name"], "memory");
  EXPECT_EQ(array[0]["server"], server);
  const Run table = Halvoro({"status"});
  ASSERT_EQ(table.exitCode, 0) << table.output;
  // rfind with position 0 can match only at the very start, so this demands that the table begin
  // with its heading.
  EXPECT_EQ(table.output.rfind("NAME ", 0), 0u) << table.output;
  for (const char* expected : {"memory", "Connected", "Relay", server.c_str(), "0.0.0.0/0.0.0.0"}) {
    EXPECT_NE(table.output.find(expected), std::string::npos) << expected << "\n" << table.output;
  }

  const Run human = Halvoro({"status", "memory"});
  EXPECT_EQ(human.exitCode, 0);
  for (const char* expected : {"state:", "Connected", "path:", "Relay", "keep-alives echoed:", "inactivity limit:"}) {
    EXPECT_NE(human.output.find(expected), std::string::npos) << expected << "\n" << human.output;
  }
  // A well-formed name that nobody uses gives 3, as with no client at all; a name with forbidden
  // characters is a usage error and gives 2.
  EXPECT_EQ(Halvoro({"status", "halvoro9"}).exitCode, 3);
  EXPECT_EQ(Halvoro({"status", "../memory"}).exitCode, 2);

  // A second client of the same name stops before it starts anything.
  const Run second = Halvoro({"up", "--channel", "memory", "--host", "127.0.0.1", "--port",
                              std::to_string(server_->Port()), "--mac", "02:00:5E:10:00:02"});
  // Exit code 1 sets a refused start apart from a bad command line (2) and from no client running
  // (3).
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.output.find("a client named \"memory\" is already running"), std::string::npos) << second.output;

  // The server's view of the same session.
  const Run serverStatus =
      Program(HALVORO_SERVER_PATH, {"status", "--port", std::to_string(server_->Port()), "--json"});
  ASSERT_EQ(serverStatus.exitCode, 0) << serverStatus.output;
  const nlohmann::json serverJson = nlohmann::json::parse(serverStatus.output);
  ASSERT_EQ(serverJson["sessions"].size(), 1u) << serverJson.dump();
  // The client sends from the fixed local port 4550, which the private namespace keeps free of
  // other programs.
  EXPECT_EQ(serverJson["sessions"][0]["client"], "127.0.0.1:4550");
  EXPECT_EQ(serverJson["sessions"][0]["state"], "authenticated");
  EXPECT_EQ(serverJson["sessions"][0]["path"], "Relay");
  EXPECT_GE(serverJson["counters"]["keepalive_echoes_received"].get<int>(), 2);
  const Run serverHuman = Program(HALVORO_SERVER_PATH, {"status", "--port", std::to_string(server_->Port())});
  EXPECT_EQ(serverHuman.exitCode, 0);
  EXPECT_NE(serverHuman.output.find("127.0.0.1:4550"), std::string::npos) << serverHuman.output;
  // No server runs on port 1, and the server program answers with the same code 3 as the client
  // program.
  EXPECT_EQ(Program(HALVORO_SERVER_PATH, {"status", "--port", "1"}).exitCode, 3);

  // Without NAME the command picks the one client that is running.
  const Run down = Halvoro({"down"});
  EXPECT_EQ(down.exitCode, 0) << down.output;
  EXPECT_EQ(down.output, "halvoro: \"memory\" stopped\n");
  // The answer came as the client's last step: it exits at once, cleanly, its socket gone.
  EXPECT_EQ(up->WaitForExit(5s), 0) << up->Output();
  EXPECT_TRUE(up->Output().find("status: Disconnected") != std::string::npos) << up->Output();
  EXPECT_FALSE(fs::exists(runDir() / "memory.sock"));
  EXPECT_EQ(Halvoro({"status"}).exitCode, 3);
  // This client was started by StartUp, so Program() has not searched its output for the password.
  EXPECT_EQ(up->Output().find(password_), std::string::npos);
}

TEST_F(StatusAndDown, StaleSocketOfAKilledClientIsReplaced) {
  auto first = StartUp("first.out");
  ASSERT_TRUE(first->WaitForLine("status: Connected (Relay)", 20s)) << first->Output();
  // SIGKILL cannot be caught, so the client gets no chance to remove its socket.
  first->Signal(SIGKILL);
  // The process has to be gone before the next steps, or the status command might still reach it.
  first->WaitForExit(5s);
  struct stat info {};
  ASSERT_EQ(::lstat((runDir() / "memory.sock").c_str(), &info), 0) << "a killed client leaves its socket";
  // The socket file is still there, yet the answer is 3: a leftover file does not count as a
  // running client.
  EXPECT_EQ(Halvoro({"status"}).exitCode, 3);

  auto second = StartUp("second.out");
  ASSERT_TRUE(second->WaitForLine("status: Connected (Relay)", 20s)) << second->Output();
  // Reading a status shows that the second client answers under the same name, so the leftover
  // socket did not block it.
  StatusWhen([](const nlohmann::json& s) { return s.value("state", "") == "Connected"; });
  EXPECT_EQ(Halvoro({"down", "memory"}).exitCode, 0);
  EXPECT_EQ(second->WaitForExit(5s), 0) << second->Output();
}

}  // namespace
