#pragma once
// Where control sockets live and what they may be called. A name comes from the command line and
// becomes part of a path, so it is checked before use: letters, digits, '.', '_' and '-', at most
// 32 characters, not "." or "..", not starting with '-' or '.'.
//
// The directory: $HALVORO_RUN_DIR when set (tests, several instances side by side), else
// /run/<folder> for root and $XDG_RUNTIME_DIR/<folder> for other users, where <folder> is
// "halvoro" for clients and "halvoro-server" for servers (a server may run as a user of its own,
// whose folder a client must not need), and inside it
// "netns-<inode>" for a process in a network namespace other than PID 1's (names are per
// namespace there: each namespace has its own devices and its own port 4550). It must be a real directory
// (no symbolic link) owned by the user, writable by nobody else; a missing one is made with mode 0700.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoro::control {

// Names of the server's sockets begin with this; listings of clients leave them out.
inline constexpr std::string_view kServerNamePrefix = "server-";

// Nothing when `name` is usable, else why not (a sentence without a program prefix).
std::optional<std::string> CheckControlName(std::string_view name);

// The folders of clients' and of servers' sockets.
inline constexpr std::string_view kClientFolder = "halvoro";
inline constexpr std::string_view kServerFolder = "halvoro-server";

// The directory for this user; std::runtime_error when it cannot be told ($XDG_RUNTIME_DIR unset
// for a user other than root, and no $HALVORO_RUN_DIR).
std::filesystem::path ControlDirectory(std::string_view folder = kClientFolder);

// `directory`/`name`.sock; std::invalid_argument for a bad name or a path too long for a socket.
std::filesystem::path ControlSocketPath(const std::filesystem::path& directory, std::string_view name);

// Makes `directory` (mode 0700) when it is missing, then checks it as above; std::runtime_error
// with the reason when it is unsafe or cannot be made. The parent must exist.
void PrepareControlDirectory(const std::filesystem::path& directory);

// The names of the sockets in `directory` (sorted), without those of servers; empty when the
// directory does not exist. Stale sockets are listed too.
std::vector<std::string> ListClientNames(const std::filesystem::path& directory);

}  // namespace halvoro::control
