/*
 * Checks the ways a password reaches the program, from a file or from the environment, and that
 * wiping empties the string. The fixture gives each test a path in the temporary folder and
 * removes the file afterwards; tests of unreadable paths compare the error text, so the user
 * learns which path failed and why.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tools/settings/PasswordSource.h"

namespace halvoro::settings {
namespace {

class PasswordFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    // Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
    // statement, so the content is on file before the path is returned.
    std::ofstream(path_, std::ios::binary) << content;
    return path_.string();
  }
  // Removing a file that was never written is no error, so tests that skip Write are fine.
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("halvoro-password-" + std::to_string(getpid()) + ".txt");
};

TEST_F(PasswordFile, OneTrailingLineEndIsStripped) {
  EXPECT_EQ(ReadPasswordFile(Write("secret\n")), "secret");
  EXPECT_EQ(ReadPasswordFile(Write("secret\r\n")), "secret");
  EXPECT_EQ(ReadPasswordFile(Write("secret")), "secret");
  EXPECT_EQ(ReadPasswordFile(Write("secret\n\n")), "secret\n");
  // Only the line end goes; spaces and tabs may belong to the password.
  EXPECT_EQ(ReadPasswordFile(Write(" spaced \t\n")), " spaced \t");
  EXPECT_EQ(ReadPasswordFile(Write("")), "");
}

TEST_F(PasswordFile, MissingFileIsNamedInTheError) {
  try {
    (void)ReadPasswordFile(path_.string() + ".missing");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(".missing"), std::string::npos);
  }
}

TEST_F(PasswordFile, OnlyARegularFileIsReadAndTheReasonIsNamed) {
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {std::filesystem::temp_directory_path().string(), "it is a directory"},
      {"/dev/null", "it is not a regular file"},
      {path_.string() + ".missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      (void)ReadPasswordFile(c.path);
      // Records the failure without leaving the loop, so the other paths are still tried.
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read password file " + c.path + ": " + c.reason);
    }
  }
}

TEST(PasswordEnvironment, SetAndNotEmpty) {
  // The variable may be inherited from the shell that runs the tests.
  unsetenv("HALVORO_PASSWORD");
  EXPECT_FALSE(PasswordFromEnvironment());
  setenv("HALVORO_PASSWORD", "", 1);
  EXPECT_FALSE(PasswordFromEnvironment());
  setenv("HALVORO_PASSWORD", "from env", 1);
  EXPECT_EQ(PasswordFromEnvironment(), "from env");
  unsetenv("HALVORO_PASSWORD");
}

TEST(WipePassword, LeavesNothingBehind) {
  std::string password = "a rather long password that is not stored inline";
  WipePassword(password);
  EXPECT_TRUE(password.empty());
}

}  // namespace
}  // namespace halvoro::settings
