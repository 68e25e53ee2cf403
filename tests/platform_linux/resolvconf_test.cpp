#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/Console.h"
#include "platform/linux/ResolvconfNameServers.h"

namespace platform::vpn {
namespace {

using namespace halvoro::linuxnet;

// A stand-in resolvconf that appends its arguments and its standard input to a log file and
// exits with the status given.
class FakeResolvconf : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("halvoro-resolvconf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    log_ = folder_ / "log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Install(int status) {
    const auto program = folder_ / "resolvconf";
    std::ofstream(program) << "#!/bin/sh\necho \"args: $*\" >> '" << log_.string() << "'\ncat >> '" << log_.string()
                           << "'\nexit " << status << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program.string();
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
  std::filesystem::path log_;
};

TEST_F(FakeResolvconf, AppliesOnStandardInputAndRemovesByInterface) {
  ResolvconfNameServers servers({(folder_ / "missing").string(), Install(0)});
  ConsoleCapture console;
  // The interface name travels as one argument, never through a shell.
  EXPECT_TRUE(servers.Apply("hv0;touch x", {"8.8.8.8", "8.8.4.4"}));
  servers.Remove("hv0;touch x");
  EXPECT_EQ(Log(), "args: -a hv0;touch x\nnameserver 8.8.8.8\nnameserver 8.8.4.4\nargs: -d hv0;touch x\n");
  EXPECT_EQ(console.out(), "");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "x"));
}

TEST_F(FakeResolvconf, FailureOrAbsenceSaysSoOnOneLineAndTouchesNothing) {
  ConsoleCapture console;
  EXPECT_FALSE(ResolvconfNameServers({(folder_ / "missing").string()}).Apply("hv0", {"8.8.8.8", "8.8.4.4"}));
  EXPECT_EQ(console.err(),
            "Name servers 8.8.8.8, 8.8.4.4 not applied: resolvconf is not installed, so the system's name resolution "
            "is left as it is.\n");
  console.clear();
  const std::string failing = Install(3);
  EXPECT_FALSE(ResolvconfNameServers({failing}).Apply("hv0", {"8.8.8.8"}));
  EXPECT_EQ(console.err(), "Name servers 8.8.8.8 not applied: " + failing + " exited with status 3.\n");
  console.clear();
  EXPECT_FALSE(ResolvconfNameServers({failing}).Apply("hv0", {}));  // nothing to apply: silent
  EXPECT_EQ(console.out() + console.err(), "");
}

// The entry of a killed client is taken back by interface name; when there is none, or no
// resolvconf, or it fails, the start goes on without a word on the console.
TEST_F(FakeResolvconf, LeftoverEntryIsTakenBackQuietly) {
  ConsoleCapture console;
  EXPECT_TRUE(ResolvconfNameServers({Install(0)}).RemoveLeftover("hv0"));
  EXPECT_EQ(Log(), "args: -d hv0\n");
  EXPECT_FALSE(ResolvconfNameServers({(folder_ / "missing").string()}).RemoveLeftover("hv0"));
  EXPECT_FALSE(ResolvconfNameServers({Install(1)}).RemoveLeftover("hv0"));
  EXPECT_EQ(console.out() + console.err(), "");
}

}  // namespace
}  // namespace platform::vpn
