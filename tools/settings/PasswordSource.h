#pragma once
// Where the server's password comes from: a file or the environment, never the command line
// (which every user of the machine can read).
#include <optional>
#include <string>

namespace halvoro::settings {

// The file's content with one trailing line end ("\n" or "\r\n") removed. Throws
// std::runtime_error naming the file and the reason (never its content) when it is missing,
// unreadable, a directory or anything else that is not a regular file (/dev/null, a pipe).
std::string ReadPasswordFile(const std::string& path);

// HALVORO_PASSWORD when set and not empty.
std::optional<std::string> PasswordFromEnvironment();

// Overwrites the text's bytes before it is released.
void WipePassword(std::string& password) noexcept;

}  // namespace halvoro::settings
