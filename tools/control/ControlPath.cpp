#include "tools/control/ControlPath.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace halvoro::control {
namespace {

constexpr std::size_t kMaxNameLength = 32;
constexpr std::string_view kSuffix = ".sock";

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A private network namespace (not the one of PID 1) gets a folder of its own: TUN device names
// and the client's UDP port are per namespace, so the same name may run once in each. PID 1's
// namespace is not readable to other users (nothing then: they cannot make namespaces anyway),
// nor to root once root has entered a namespace of its own (the folder then).
std::optional<std::string> NetworkNamespaceFolder() {
  struct stat own {}, first {};
  if (::stat("/proc/self/ns/net", &own) != 0) return std::nullopt;
  if (::stat("/proc/1/ns/net", &first) != 0) {
    if (::geteuid() != 0) return std::nullopt;
  } else if (own.st_ino == first.st_ino && own.st_dev == first.st_dev) {
    return std::nullopt;
  }
  return "netns-" + std::to_string(own.st_ino);
}

}  // namespace

std::optional<std::string> CheckControlName(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNameLength) return "the name is longer than " + std::to_string(kMaxNameLength) + " characters";
  if (!std::all_of(name.begin(), name.end(), NameCharacter)) {
    return "the name \"" + std::string(name) + "\" may hold only letters, digits, '.', '_' and '-'";
  }
  if (name.front() == '.' || name.front() == '-') {
    return "the name \"" + std::string(name) + "\" must not start with '.' or '-'";
  }
  return std::nullopt;
}

std::filesystem::path ControlDirectory(std::string_view folder) {
  if (const char* override = std::getenv("HALVORO_RUN_DIR"); override != nullptr && *override != '\0') {
    return override;
  }
  std::filesystem::path directory;
  if (::geteuid() == 0) {
    directory = std::filesystem::path("/run") / folder;
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
      throw std::runtime_error("XDG_RUNTIME_DIR is not set, so there is no private place for control sockets");
    }
    directory = std::filesystem::path(runtime) / folder;
  }
  if (auto folder = NetworkNamespaceFolder()) directory /= *folder;
  return directory;
}

std::filesystem::path ControlSocketPath(const std::filesystem::path& directory, std::string_view name) {
  if (auto refused = CheckControlName(name)) throw std::invalid_argument(*refused);
  std::filesystem::path path = directory / (std::string(name) + std::string(kSuffix));
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::invalid_argument("the control socket path " + path.string() + " is too long for a Unix socket");
  }
  return path;
}

void PrepareControlDirectory(const std::filesystem::path& directory) {
  // The per-namespace folder sits in the user's halvoro folder, which gets the same checks.
  if (directory.filename().string().starts_with("netns-") && directory.has_parent_path()) {
    PrepareControlDirectory(directory.parent_path());
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + directory.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    throw std::runtime_error("cannot inspect " + directory.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(directory.string() + " is not a directory");
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error(directory.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(directory.string() + " is writable by other users");
  }
}

std::vector<std::string> ListClientNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(kSuffix) || !entry.is_socket(error)) continue;
    const std::string name = file.substr(0, file.size() - kSuffix.size());
    if (name.starts_with(kServerNamePrefix) || CheckControlName(name)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halvoro::control
