// Bad command lines of the `halvoro` program: each gives one line naming the flag (or the
// unknown option) on standard error and exit code 2, before anything starts. Only the unknown
// host needs the network stack; that case runs as root inside a private network namespace, so the
// name lookup reaches no server outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/ClientProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real program as a child process for each case and compares what it printed and its exit
// code. The folder made for each test holds the password files that the cases name.
class BadCommandLine : public ::testing::Test {
 protected:
  // The process id in the folder name keeps two test processes on one machine apart. Tests within
  // one process reuse the name, which works because TearDown removes the folder in between.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("halvoro-cli-usage-" + std::to_string(::getpid()));
    fs::create_directories(folder_ / "a-directory");
    std::ofstream(folder_ / "password") << "correct horse\n";
    // Opening the stream and dropping it at once leaves a file of zero bytes.
    std::ofstream(folder_ / "empty");
    // The length has to be given: 4 + 1 + 4 + 1 = 10 bytes. Built from the literal alone, the
    // string would end at the NUL and the file would hold just "pass".
    std::ofstream(folder_ / "nul", std::ios::binary) << std::string("pass\0word\n", 10);
  }
  void TearDown() override {
    // With an error code argument remove_all reports a failure there instead of throwing out of
    // TearDown.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  struct Run {
    int exitCode;
    std::string output;
  };
  Run Halvoro(const std::vector<std::string>& args) {
    clitest::ClientProcess client(HALVORO_CLI_PATH, args, {"XDG_DATA_HOME=" + folder_.string()}, folder_ / "out");
    const auto code = client.WaitForExit(20s);
    // A program that has not exited after 20 s yields -1, which matches no expected code, so a
    // hang shows up as a failed comparison.
    return {code.value_or(-1), client.Output()};
  }
  // A good `up` command line with some flags replaced (or added) and other arguments appended.
  std::vector<std::string> Up(const std::vector<std::string>& changes) {
    // Each flag here is followed by its value, which is what lets the loop below overwrite the
    // element after a flag it finds.
    std::vector<std::string> args{"up", "--channel", "memory", "--host", "127.0.0.1", "--port", "4551", "--mac",
                                  "02:00:5E:10:00:01", "--password-file", (folder_ / "password").string()};
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const auto flag = std::find(args.begin(), args.end(), changes[i]);
      // A change that starts with "--" takes the next entry as its value: {"--port", "70000"}
      // overwrites 4551, while {"--mtu", "575"} is appended because the base has no --mtu.
      // Anything else, such as "home" and "extra", is appended as it stands, and so is a flag that
      // comes last with no value.
      if (changes[i].starts_with("--") && i + 1 < changes.size()) {
        if (flag != args.end()) {
          *(flag + 1) = changes[++i];
        } else {
          args.push_back(changes[i]);
          // Stepping i here, as in the branch above, consumes the value, so the loop does not see
          // it again as an argument of its own.
          args.push_back(changes[++i]);
        }
      } else {
        args.push_back(changes[i]);
      }
    }
    return args;
  }

  fs::path folder_;
};

TEST_F(BadCommandLine, NamesTheFlagAndExitsWith2) {
  const std::string dir = (folder_ / "a-directory").string();
  const std::string empty = (folder_ / "empty").string();
  const std::string nul = (folder_ / "nul").string();
  // Up() can replace or add flags but not take one away, so the cases about a missing --host,
  // password or value spell out their whole command line. Where a line has several faults, the
  // expected message also fixes which one is reported: port "abc" comes before the missing
  // password.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"up", "--host", "127.0.0.1", "--port", "abc", "--mac", "m"},
       R"(halvoro: --port must be a UDP port number from 1 to 65535, not "abc")"},
      {Up({"--port", "70000"}), R"(halvoro: --port must be a UDP port number from 1 to 65535, not "70000")"},
      {Up({"--port", "-1"}), R"(halvoro: --port must be a UDP port number from 1 to 65535, not "-1")"},
      {Up({"--port", "0"}), R"(halvoro: --port must be a UDP port number from 1 to 65535, not "0")"},
      {Up({"--route-subnet", "255.255.255"}),
       R"(halvoro: --route-subnet must be a mask of four dotted numbers such as 255.255.255.0, not "255.255.255")"},
      {Up({"--route-subnet", "255.0.255.0"}),
       R"(halvoro: --route-subnet "255.0.255.0" is not a mask: its one bits must come first (255.255.255.0))"},
      {Up({"--route", "10.0.0"}),
       R"(halvoro: --route must be an IPv4 address such as 10.26.0.0 (0.0.0.0: all traffic), not "10.0.0")"},
      {Up({"--password-file", dir}), "halvoro: cannot read password file " + dir + ": it is a directory (--password-file)"},
      {Up({"--password-file", "/dev/null"}),
       "halvoro: cannot read password file /dev/null: it is not a regular file (--password-file)"},
      {Up({"--password-file", empty}), "halvoro: the password is empty (--password-file " + empty + ")"},
      {Up({"--password-file", nul}),
       "halvoro: the password holds a NUL character (U+0000), which the tunnel settings cannot carry (--password-file " +
           nul + ")"},
      {{"up", "--host", "127.0.0.1", "--port", "4551", "--mac", "m"},
       "halvoro: no password: give --password-file FILE or set HALVORO_PASSWORD"},
      {{"up", "--hots", "127.0.0.1", "--port", "4551"}, R"(halvoro: unknown option "--hots" for halvoro up (see halvoro up --help))"},
      {Up({"home", "extra"}), R"(halvoro: unexpected argument "extra" for halvoro up (see halvoro up --help))"},
      {Up({"../home"}), R"(halvoro: bad client NAME: the name "../home" may hold only letters, digits, '.', '_' and '-')"},
      {Up({"a-much-too-long-name"}),
       R"(halvoro: bad client NAME "a-much-too-long-name" (it names the TUN device): The network interface name is longer than 15 characters.)"},
      {Up({"home", "--tun-name", "other"}),
       R"(halvoro: --tun-name cannot differ from NAME: halvoro up home runs the TUN device "home")"},
      {Up({"--mtu", "575"}), R"(halvoro: --mtu must be a number from 576 to 1500, not "575")"},
      {Up({"--mtu", "9000"}), R"(halvoro: --mtu must be a number from 576 to 1500, not "9000")"},
      {Up({"--dns", "8.8.8.8,dns.example"}),
       R"(halvoro: --dns must be auto, off or name server addresses separated by commas (1.1.1.1,2606:4700:4700::1111); "dns.example" is no IPv4 or IPv6 address)"},
      {{"up", "--port", "4551", "--mac", "m"}, "halvoro: --host is required (see halvoro up --help)"},
      {{"up", "--host", "127.0.0.1", "--port"}, "halvoro: --port: 1 required TEXT missing (see halvoro --help)"},
      {Up({"--channel", "carrier-pigeon"}), "halvoro: --channel: carrier-pigeon not in {memory,tun} (see halvoro --help)"},
      {{"sideways"}, R"(halvoro: unknown command "sideways" (commands: up, status, down, demo, ui; see halvoro --help))"},
      {{}, "halvoro: A subcommand is required (see halvoro --help)"},
      {{"demo", "--fast"}, R"(halvoro: unknown option "--fast" for halvoro demo (see halvoro demo --help))"},
  };
  for (const auto& c : cases) {
    const Run run = Halvoro(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.message;
    // The whole output is compared, not searched, so a second line or a usage text after the
    // message would fail the case.
    EXPECT_EQ(run.output, c.message + "\n");
  }
}

// `mtu` in a settings file is checked like --mtu, and --mtu on the command line wins over it: with
// an empty password file, a run that gets past the MTU stops at the password. `mss-clamp` takes a
// flag's values (true/false, on/off), `no-mss-clamp = true` is its other name, and the key is the
// option's name as every key is (no `mss_clamp`).
TEST_F(BadCommandLine, MtuAndMssClampFromTheFileAreCheckedAndTheFlagWins) {
  const std::string empty = (folder_ / "empty").string();
  const std::string passwordEmpty = "halvoro: the password is empty (--password-file " + empty + ")";
  const struct {
    const char* file;
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {"mtu = 1260\n", {}, passwordEmpty},
      {"mtu = 1501\n", {}, R"(halvoro: --mtu must be a number from 576 to 1500, not "1501")"},
      {"mtu = \"1260\"\n", {}, passwordEmpty},
      {"mtu = 1501\n", {"--mtu", "1260"}, passwordEmpty},
      {"mtu = 1260\n", {"--mtu", "100"}, R"(halvoro: --mtu must be a number from 576 to 1500, not "100")"},
      {"mss-clamp = false\n", {}, passwordEmpty},
      {"mss-clamp = \"off\"\n", {}, passwordEmpty},
      {"mss-clamp = true\n", {"--no-mss-clamp"}, passwordEmpty},
      {"no-mss-clamp = true\n", {}, passwordEmpty},
      {"mss-clamp = \"sometimes\"\n", {}, "halvoro: Could not convert: --mss-clamp = sometimes (see halvoro up --help)"},
      {"mss_clamp = false\n", {}, R"(halvoro: unknown key "mss_clamp" in the settings file (see halvoro up --help))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path config = folder_ / "mtu.conf";
    std::ofstream(config) << c.file;
    std::vector<std::string> changes{"--password-file", empty, "--config", config.string()};
    changes.insert(changes.end(), c.flags.begin(), c.flags.end());
    const Run run = Halvoro(Up(changes));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output, c.message + "\n");
  }
}

TEST_F(BadCommandLine, AHostThatDoesNotResolveIsAUsageError) {
  // The user id is tested first, so without root no namespace is attempted.
  if (::geteuid() != 0 || !clitest::EnterPrivateNetwork()) {
    GTEST_SKIP() << "needs root to look the name up inside a private network namespace";
  }
  // The top-level domain "invalid" is reserved and never resolves, whatever the machine's name
  // servers are.
  const Run run = Halvoro(Up({"--host", "no-such-host.invalid"}));
  EXPECT_EQ(run.exitCode, 2);
  // The comparison stops at the opening parenthesis because the reason that follows may differ
  // between systems.
  EXPECT_TRUE(run.output.starts_with(R"(halvoro: --host "no-such-host.invalid" does not resolve to an IPv4 address ()"))
      << run.output;
}

}  // namespace
