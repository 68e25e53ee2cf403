/*
 * Obtains the password from a file or the environment, and wipes password strings from memory. An
 * unset and an empty variable both count as no password.
 */
#include "tools/halvoro-server/PasswordSource.h"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace halvoro::server {

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read password file " + path);
  }
  std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    WipePassword(password);
    throw std::runtime_error("cannot read password file " + path);
  }
  // Strips one line end only: "abc\r\n" becomes "abc", "abc\n\n" keeps one newline.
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
  // Zeroed before clear(), which only resets the length; a plain memset here could be optimised
  // away.
  if (!password.empty()) sodium_memzero(password.data(), password.size());
  password.clear();
}

}  // namespace halvoro::server
