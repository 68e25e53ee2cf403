/*
 * Gets the password as plain text from a file or an environment variable, and wipes such text with
 * libsodium. A path is checked by type before it is opened, and text gathered by a failed read is
 * wiped before the error is thrown.
 */
#include "tools/settings/PasswordSource.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace halvoro::settings {

std::string ReadPasswordFile(const std::string& path) {
  const auto refuse = [&path](const std::string& reason) {
    return std::runtime_error("cannot read password file " + path + ": " + reason);
  };
  // Only a regular file holds a password: a directory cannot be read, and a device such as
  // /dev/null would give an empty password (or never end).
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) throw refuse(std::strerror(errno));
  if (S_ISDIR(status.st_mode)) throw refuse("it is a directory");
  if (!S_ISREG(status.st_mode)) throw refuse("it is not a regular file");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw refuse(std::strerror(errno));
  std::string password;
  try {
    password.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // An exception during the copy becomes the stream's bad state, so both kinds of read failure
    // reach the one check below.
    file.setstate(std::ios::badbit);
  }
  if (file.bad()) {
    WipePassword(password);
    throw refuse("reading failed");
  }
  // At most one line end goes: "abc\r\n" gives "abc", "abc\n\n" gives "abc\n", and a '\r' with no
  // '\n' after it stays.
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  return password;
}

std::optional<std::string> PasswordFromEnvironment() {
  const char* value = std::getenv("HALVORO_PASSWORD");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void WipePassword(std::string& password) noexcept {
  // Must come before clear(), which sets the size to 0. Unlike a plain memset, sodium_memzero is
  // not optimised away.
  if (!password.empty()) sodium_memzero(password.data(), password.size());
  password.clear();
}

}  // namespace halvoro::settings
