// Settings files read into a command the way both programs do: the server's main command (CLI11
// reads the file during the parse) and the client's `up` subcommand (read after the parse).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/settings/SettingsFile.h"

namespace {

namespace fs = std::filesystem;
using halvoro::settings::AddSettingsFileOption;
using halvoro::settings::CommandWithSettingsFile;
using halvoro::settings::SettingsFileWarning;

// The defaults are what a test sees for an option that neither the file nor the command line sets.
struct Values {
  std::string host;
  int port = 0;
  std::string passwordFile;
  bool direct = false;
  std::string channel = "memory";
};

// Both kinds of command get the same options and checks, so a difference between their outcomes
// can only come from how the file is read.
void AddOptions(CLI::App& command, Values& values) {
  command.add_option("--host", values.host);
  command.add_option("--port", values.port)->check(CLI::Range(1, 65535));
  command.add_option("--password-file", values.passwordFile);
  command.add_flag("--direct", values.direct);
  command.add_option("--channel", values.channel)->check(CLI::IsMember({"memory", "tun"}));
}

// Outcome of one parse: the values, or the error's message.
struct Outcome {
  Values values;
  // Empty when the parse succeeded.
  std::string error;
};

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("halvoro-settings-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a failed cleanup cannot fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Sets the mode explicitly after writing, because the mode of a newly created file depends on
  // the umask. The default is private to the owner, so a test must ask for wider access. Writing a
  // name again replaces its content.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  // As halvoro-server reads it: --config on the main command.
  static Outcome ParseMain(std::vector<std::string> args) {
    // The options keep references into these values, so they are declared before the app and
    // outlive it.
    Outcome out;
    CLI::App app{"test"};
    AddOptions(app, out.values);
    AddSettingsFileOption(app);
    args.insert(args.begin(), "prog");
    // The pointers lead into the strings of args, so args must be complete before this and stay
    // unchanged until the parse is over.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      out.error = e.what();
    }
    return out;
  }

  // As halvoro reads it: `up --config FILE`, the file read after the parse.
  static Outcome ParseSubcommand(std::vector<std::string> args) {
    Outcome out;
    CLI::App app{"test"};
    // add_subcommand returns a plain CLI::App pointer; the cast is valid because the object handed
    // over was created as a CommandWithSettingsFile.
    auto* up = static_cast<CommandWithSettingsFile*>(
        app.add_subcommand(std::make_shared<CommandWithSettingsFile>("connect", "up")));
    AddOptions(*up, out.values);
    AddSettingsFileOption(*up);
    // The parser skips the program name, then needs the subcommand's name before its options.
    args.insert(args.begin(), {"prog", "up"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
      // Has to follow the parse, which supplies the path given with --config. It shares the try
      // block, so an error in the file ends up in the outcome just like one on the command line.
      up->ReadSettingsFile();
    } catch (const CLI::ParseError& e) {
      out.error = e.what();
    }
    return out;
  }

  fs::path folder_;
};

// One settings file with the outcome expected of both commands; the last three fields count only
// when no error is expected.
struct Case {
  const char* name;
  const char* file;                  // content of the settings file
  std::vector<std::string> extra;    // arguments after --config FILE
  const char* error;                 // part of the expected error, or "" for success
  const char* host;                  // expected values when it succeeds
  int port;
  bool direct;
};

TEST_F(SettingsFile, CasesReadTheSameIntoMainCommandAndSubcommand) {
  const std::vector<Case> cases{
      {"all from the file", "host = \"vpn.example.org\"\nport = 4551\ndirect = true\n# a comment\n", {}, "",
       "vpn.example.org", 4551, true},
      {"command line overrides the file", "host = \"a.example\"\nport = 4551\n", {"--port", "9000", "--host", "b.example"},
       "", "b.example", 9000, false},
      {"unknown key", "host = \"a\"\nhots = \"b\"\n", {}, "unknown key \"hots\"", "", 0, false},
      {"password key refused", "password = \"correct horse\"\n", {}, "cannot hold the password", "", 0, false},
      {"environment name refused too", "HALVORO_PASSWORD = \"correct horse\"\n", {}, "cannot hold the password", "", 0,
       false},
      {"password key refused in any spelling", "Halvoro-Password = \"correct horse\"\n", {}, "cannot hold the password", "",
       0, false},
      {"sections are refused", "[up]\nhost = \"a\"\n", {}, "no sections", "", 0, false},
      {"the help flag is no key", "help = true\n", {}, "unknown key \"help\"", "", 0, false},
      {"config names no further file", "config = \"/etc/other.conf\"\n", {}, "cannot be set", "", 0, false},
      {"option checks apply to file values", "port = 70000\n", {}, "70000", "", 0, false},
      {"choices apply to file values", "channel = \"wifi\"\n", {}, "wifi", "", 0, false},
  };
  for (const Case& c : cases) {
    const std::string path = Write("case.conf", c.file);
    std::vector<std::string> args{"--config", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Both commands read the very same file and arguments, so they cannot drift apart unnoticed.
    for (const bool sub : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sub ? " (subcommand)" : " (main command)"));
      const Outcome out = sub ? ParseSubcommand(args) : ParseMain(args);
      if (*c.error != '\0') {
        // Looks for a part of the message only, since the wording around it may differ between the
        // two ways of reading.
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
        // A refused password must not be repeated in the error, which may end up on a screen or in
        // a log. The three password cases put this phrase in the file.
        EXPECT_EQ(out.error.find("correct horse"), std::string::npos) << out.error;
      } else {
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.values.host, c.host);
        EXPECT_EQ(out.values.port, c.port);
        EXPECT_EQ(out.values.direct, c.direct);
      }
    }
  }
}

TEST_F(SettingsFile, MissingFileOrDirectoryIsAnError) {
  // The folder exists but is no file; like the missing file, it must be named in the message
  // rather than read as empty settings.
  for (const std::string& path : {(folder_ / "missing.conf").string(), folder_.string()}) {
    for (const bool sub : {false, true}) {
      SCOPED_TRACE(path + (sub ? " (subcommand)" : " (main command)"));
      const Outcome out = sub ? ParseSubcommand({"--config", path}) : ParseMain({"--config", path});
      EXPECT_NE(out.error.find(path), std::string::npos) << out.error;
    }
  }
}

TEST_F(SettingsFile, WithoutConfigNothingIsRead) {
  // ReadSettingsFile is called here too, without a path, and must leave the command line's values
  // alone.
  const Outcome out = ParseSubcommand({"--host", "h"});
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.values.host, "h");
}

TEST_F(SettingsFile, WarningOnlyForAReadableFileNamingAPasswordFile) {
  struct WarningCase {
    const char* name;
    const char* text;
    mode_t mode;
    bool warns;
  };
  // Read permission for either the group or others is enough for a warning, but only when the file
  // names a password file: mode 0644 with just a host gives none.
  const std::vector<WarningCase> cases{
      {"private file", "password-file = \"/etc/halvoro/x.password\"\n", 0600, false},
      {"group-readable", "password-file = \"/etc/halvoro/x.password\"\n", 0640, true},
      {"world-readable", "password-file = \"/etc/halvoro/x.password\"\n", 0604, true},
      {"readable without a password file", "host = \"h\"\n", 0644, false},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("w.conf", c.text, c.mode);
    const auto warning = SettingsFileWarning("prog", path);
    // Stops at a mismatch, so the checks below run only on a warning that was expected.
    ASSERT_EQ(warning.has_value(), c.warns);
    if (warning) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(warning->rfind("prog: warning: ", 0), 0u) << *warning;
      EXPECT_NE(warning->find(path), std::string::npos);
    }
  }
  // A missing file gives no warning here; the parse already reports it as an error.
  EXPECT_FALSE(SettingsFileWarning("prog", (folder_ / "missing.conf").string()));
}

}  // namespace
