// What `halvoro up` shows and with which journal priority, the journal stream check, and the
// table of `halvoro status`.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Console.h"
#include "tools/halvoro/ClientOutput.h"
#include "tools/halvoro/TunnelStatus.h"

namespace halvoro {
namespace {

// Quiet by default: the protocol's own lines only when verbose; errors always and as errors; a
// priority prefix only on a stream that is the journal's.
TEST(ClientOutput, EachLineShownAsThePolicySays) {
  // The flags are, in order, verbose, journalOut and journalError.
  const OutputPolicy plain{false, false, false};
  const OutputPolicy verbose{true, false, false};
  const OutputPolicy journal{false, true, true};
  const OutputPolicy journalVerbose{true, true, true};
  // Output and errors may go to different streams, so each has its own flag: here a status line
  // stays bare while an error gets its "<3>".
  const OutputPolicy journalErrorsOnly{false, false, true};
  struct Case {
    OutputPolicy policy;
    LineOrigin origin;
    std::optional<std::string> shown;
  };
  // No value means that the line is dropped. The prefixes are syslog priorities: 3 error, 4
  // warning, 6 informational, 7 debug. Being on the journal does not imply verbose, so OtherOut is
  // dropped there too unless verbose is set.
  const Case cases[] = {
      {plain, LineOrigin::Status, "status: Connected (Direct)"},
      {plain, LineOrigin::OtherOut, std::nullopt},
      {plain, LineOrigin::OtherError, "status: Connected (Direct)"},
      {verbose, LineOrigin::OtherOut, "status: Connected (Direct)"},
      {journal, LineOrigin::Status, "<6>status: Connected (Direct)"},
      {journal, LineOrigin::Warning, "<4>status: Connected (Direct)"},
      {journal, LineOrigin::Error, "<3>status: Connected (Direct)"},
      {journal, LineOrigin::OtherError, "<3>status: Connected (Direct)"},
      {journal, LineOrigin::OtherOut, std::nullopt},
      {journalVerbose, LineOrigin::OtherOut, "<7>status: Connected (Direct)"},
      {journalErrorsOnly, LineOrigin::Status, "status: Connected (Direct)"},
      {journalErrorsOnly, LineOrigin::Error, "<3>status: Connected (Direct)"},
  };
  for (const auto& c : cases) {
    // The same text is used for each origin, so the result can depend on the policy and the origin
    // but not on the wording.
    EXPECT_EQ(RoutedLine(c.policy, c.origin, "status: Connected (Direct)"), c.shown)
        << static_cast<int>(c.origin) << " verbose " << c.policy.verbose << " journal " << c.policy.journalOut
        << c.policy.journalError;
  }
}

TEST(ClientOutput, JournalStreamMatchesDeviceAndInodeOnly) {
  // The process id keeps test runs at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("halvoro-journal-" + std::to_string(::getpid()));
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  struct stat info {};
  ASSERT_EQ(::fstat(::fileno(file), &info), 0);
  const std::string dev = std::to_string(info.st_dev);
  const std::string ino = std::to_string(info.st_ino);
  // An ordinary file will do, since what counts is its "device:inode" pair. With device 5 and
  // inode 77, "5:77" matches, while "5:78", "5", ":77", "5:77x" and the empty text must not.
  EXPECT_TRUE(IsJournalStream(::fileno(file), (dev + ":" + ino).c_str()));
  for (const std::string& other : {dev + ":" + std::to_string(info.st_ino + 1), dev, ":" + ino, dev + ":" + ino + "x",
                                   std::string()}) {
    EXPECT_FALSE(IsJournalStream(::fileno(file), other.c_str())) << other;
  }
  // Null is what getenv returns for a variable that is not set.
  EXPECT_FALSE(IsJournalStream(::fileno(file), nullptr));
  std::fclose(file);
  std::filesystem::remove(path);
}

// Without routing (tests, other commands) the lines reach the console as before.
TEST(ClientOutput, UnroutedLinesGoToTheConsole) {
  // The capture has to exist before the lines are written. Warnings and errors share the error
  // stream in the order written, without a prefix.
  platform::ConsoleCapture console;
  WriteStatusLine("status: Connecting");
  WriteWarningLine("halvoro: careful");
  WriteErrorLine("halvoro: failed");
  EXPECT_EQ(console.out(), "status: Connecting\n");
  EXPECT_EQ(console.err(), "halvoro: careful\nhalvoro: failed\n");
}

TEST(StatusTable, OneAlignedLinePerClient) {
  TunnelStatus home;
  home.name = "home";
  home.state = "Connected";
  home.path = "Direct";
  home.server = "vpn.example.org:4551";
  home.route = "10.99.0.0/255.255.255.0";
  // Zero is a real time, the epoch, and is printed as 1970-01-01. The second client leaves the
  // field unset and gets "-", so the two must stay distinguishable.
  home.connectedSince = 0;
  home.ipBytesIn = 1234;
  home.ipBytesOut = 56;
  TunnelStatus lab;
  lab.name = "lab";
  lab.state = "Connecting";
  lab.server = "10.0.0.1:4551";
  lab.route = "0.0.0.0/0.0.0.0";
  // Each column but the last is as wide as its longest cell plus two spaces: the 20 characters of
  // "vpn.example.org:4551" make SERVER 22 wide. The last column is not padded. A path that was not
  // set shows "-", while byte counts that were not set show "0 B".
  EXPECT_EQ(FormatTunnelTable({home, lab}),
            "NAME  STATE       PATH    SERVER                ROUTE                    CONNECTED SINCE          IN      OUT\n"
            "home  Connected   Direct  vpn.example.org:4551  10.99.0.0/255.255.255.0  1970-01-01 00:00:00 UTC  1234 B  56 B\n"
            "lab   Connecting  -       10.0.0.1:4551         0.0.0.0/0.0.0.0          -                        0 B     0 B\n");
}

}  // namespace
}  // namespace halvoro
