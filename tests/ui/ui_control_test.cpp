// The page's tunnel seen from another terminal: a running `halvoro ui` answers `halvoro status`
// (listed with the others, and by its name "ui") with the tunnel the page started, and
// `halvoro down ui` ends it as Ctrl-C does. Runs the programs against the reference server in a
// private network namespace of this test's own (root only), control sockets in a folder of its own.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "server/ReferenceServer.h"
#include "tests/cli/ClientProcess.h"
#include "tests/ui/HttpTestClient.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace httptest = halvoro::ui::httptest;

// Distinctive enough to search for in the programs' output, where it must not appear.
constexpr char kPassword[] = "ui-control-Secret-Pa55";

class UiControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root check comes first, so without root no namespace is attempted. Programs started
    // later inherit the namespace and so reach the server over the same loopback. A skip returns
    // before the folder and server exist, which TearDown has to allow for.
    if (::geteuid() != 0 || !clitest::EnterPrivateNetwork()) {
      GTEST_SKIP() << "needs root to run in a private network namespace";
    }
    folder_ = fs::temp_directory_path() / ("halvoro-ui-control-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    halvoro::server::ServerConfig config;
    // Port 0 lets the system pick a free one; the test reads the real number from Port() after
    // Start.
    config.port = 0;
    config.keepAliveInterval = 200ms;
    config.password = kPassword;
    server_ = std::make_unique<halvoro::server::ReferenceServer>(std::move(config));
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // Every program the test starts gets the same run folder, which is how `status` and `down` find
  // the control socket of the running `ui`.
  std::vector<std::string> Environment() const {
    return {"XDG_DATA_HOME=" + folder_.string(), "HALVORO_RUN_DIR=" + (folder_ / "run").string()};
  }
  struct Run {
    int exitCode;
    std::string output;
  };
  // Runs one command to its end and returns its exit code and output, with -1 if it has not exited
  // within 30 s. The counter gives each run its own output path, run-0, run-1 and so on. Each run
  // is also checked for a leaked password.
  Run Halvoro(const std::vector<std::string>& args) {
    clitest::ClientProcess process(HALVORO_CLI_PATH, args, Environment(), folder_ / ("run-" + std::to_string(runs_++)));
    const auto code = process.WaitForExit(30s);
    Run run{code.value_or(-1), process.Output()};
    EXPECT_EQ(run.output.find(kPassword), std::string::npos) << "the password was shown: " << run.output;
    return run;
  }

  fs::path folder_;
  int runs_ = 0;
  std::unique_ptr<halvoro::server::ReferenceServer> server_;
};

TEST_F(UiControl, StatusListsThePagesTunnelAndDownEndsIt) {
  clitest::ClientProcess ui(HALVORO_CLI_PATH, {"ui"}, Environment(), folder_ / "ui.out");
  ASSERT_TRUE(ui.WaitForLine("halvoro ui: Ctrl-C stops the page (and a running tunnel)", 20s)) << ui.Output();
  std::smatch url;
  // Kept in a named string because the matches in `url` point into it and are used further down.
  const std::string output = ui.Output();
  // Group 1 is the port the page got, group 2 the 64-digit token that the requests below send as a
  // Bearer header.
  ASSERT_TRUE(std::regex_search(output, url, std::regex(R"(open http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")));
  const auto port = static_cast<std::uint16_t>(std::stoi(url[1]));
  const httptest::Headers auth = {{"Authorization", "Bearer " + url[2].str()}};

  // Before a start the page's tunnel is listed, disconnected.
  Run before = Halvoro({"status", "ui", "--json"});
  ASSERT_EQ(before.exitCode, 0) << before.output;
  EXPECT_EQ(nlohmann::json::parse(before.output)["state"], "Disconnected");

  const nlohmann::json form = {{"hostname", "127.0.0.1"}, {"port", std::to_string(server_->Port())},
                               {"macAddress", "02:00:5E:10:00:01"}, {"password", kPassword}, {"route", "10.26.0.0"},
                               {"routeSubnet", "255.255.255.0"}, {"direct", false}};
  // The parameters go in before the start request, which carries no body of its own.
  ASSERT_EQ(httptest::Request(port, "POST", "/api/params", auth, form.dump()).status, 200);
  ASSERT_EQ(httptest::Request(port, "POST", "/api/start", auth).status, 200);

  nlohmann::json status;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The tunnel connects in the background, so its state is polled every 100 ms for up to 20 s.
  // Running out of time does not fail here; the checks after the loop do, and they print the last
  // status seen.
  while (std::chrono::steady_clock::now() < deadline) {
    const Run run = Halvoro({"status", "ui", "--json"});
    if (run.exitCode == 0) status = nlohmann::json::parse(run.output);
    if (status.value("state", "") == "Connected") break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string server = "127.0.0.1:" + std::to_string(server_->Port());
  EXPECT_EQ(status["name"], "ui");
  EXPECT_EQ(status["device"], "memory");
  EXPECT_EQ(status["state"], "Connected") << status.dump();
  EXPECT_EQ(status["server"], server);
  EXPECT_EQ(status["route"], "10.26.0.0/255.255.255.0");
  EXPECT_TRUE(status["connected_since"].is_number_integer());
  EXPECT_FALSE(status["path"].get<std::string>().empty());

  const Run list = Halvoro({"status"});
  EXPECT_EQ(list.exitCode, 0) << list.output;
  EXPECT_NE(list.output.find("ui "), std::string::npos) << list.output;
  EXPECT_NE(list.output.find(server), std::string::npos) << list.output;

  const Run down = Halvoro({"down", "ui"});
  EXPECT_EQ(down.exitCode, 0) << down.output;
  // `down` must end the page's process as well as the tunnel, with a normal exit code of 0.
  EXPECT_EQ(ui.WaitForExit(20s), 0) << ui.Output();
  EXPECT_FALSE(fs::exists(folder_ / "run" / "ui.sock"));
  // With the socket gone nothing is left to list, which `status` reports as exit code 3.
  EXPECT_EQ(Halvoro({"status"}).exitCode, 3);
  // Halvoro() checks only the commands it runs itself, so the long-running `ui` process is checked
  // here.
  EXPECT_EQ(ui.Output().find(kPassword), std::string::npos);
}

}  // namespace
