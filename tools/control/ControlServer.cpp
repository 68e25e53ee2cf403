#include "tools/control/ControlServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/control/ControlPath.h"
#include "tools/control/LineSocket.h"

namespace halvoro::control {
namespace {

using detail::UniqueFd;

constexpr std::size_t kRequestLimit = 64 * 1024;
// A caller gets this long to send its request and take its answer, so a stuck caller holds the
// listener back at most this long.
constexpr std::chrono::seconds kExchangeLimit{2};

sockaddr_un AddressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

std::runtime_error SystemError(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Whether a program answers at `path`: true when the connect succeeds, false when nobody listens
// (the socket is stale) or nothing is there; other failures are raised.
bool SomeoneListens(const std::filesystem::path& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.Get() < 0) throw SystemError("socket");
  const sockaddr_un address = AddressOf(path);
  if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  throw SystemError("cannot check the existing control socket " + path.string());
}

// The connecting process runs as the same user as this one, or as root.
bool PeerAllowed(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

}  // namespace

ControlServer::ControlServer(const std::filesystem::path& directory, const std::string& name, ControlHandler handler)
    : path_(ControlSocketPath(directory, name)), handler_(std::move(handler)) {
  PrepareControlDirectory(directory);
  Bind();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const auto error = SystemError("eventfd");
    Close();
    throw error;
  }
  thread_ = std::thread(&ControlServer::Listen, this);
}

ControlServer::~ControlServer() { Close(); }

void ControlServer::Bind() {
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw std::runtime_error(path_.string() + " exists and is not a socket");
    if (SomeoneListens(path_)) {
      throw ControlSocketInUse("another running program already uses the control socket " + path_.string());
    }
    // Left over from a program that ended without removing it.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw SystemError("cannot remove stale " + path_.string());
  }
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listening.Get() < 0) throw SystemError("socket");
  const sockaddr_un address = AddressOf(path_);
  if (::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EADDRINUSE) {
      throw ControlSocketInUse("another running program already uses the control socket " + path_.string());
    }
    throw SystemError("cannot bind " + path_.string());
  }
  // The directory already keeps everyone else out; the socket itself is the user's alone too.
  struct stat bound {};
  if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &bound) != 0 ||
      ::listen(listening.Get(), 8) != 0) {
    const auto error = SystemError("cannot set up " + path_.string());
    ::unlink(path_.c_str());
    throw error;
  }
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
  listenFd_ = listening.Release();
}

void ControlServer::Listen() {
  while (!closed_.load()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || closed_.load()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Serve(connection);
  }
}

void ControlServer::Serve(int connection) {
  UniqueFd owned(connection);
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  if (!PeerAllowed(connection)) {
    detail::WriteLine(connection, nlohmann::json{{"error", "permission denied"}}.dump(), deadline);
    return;
  }
  std::string error;
  const auto line = detail::ReadLine(connection, kRequestLimit, deadline, error);
  if (!line) return;  // nobody left to answer
  ControlAnswer answer;
  try {
    const nlohmann::json request = nlohmann::json::parse(*line);
    answer = handler_(request);
  } catch (const nlohmann::json::parse_error& e) {
    answer = {nlohmann::json{{"error", std::string("malformed request: ") + e.what()}}, false};
  } catch (const std::exception& e) {
    answer = {nlohmann::json{{"error", e.what()}}, false};
  }
  if (answer.hold) {
    std::lock_guard lock(heldMutex_);
    held_.push_back(owned.Release());
    return;
  }
  detail::WriteLine(connection, answer.body.dump(), deadline);
}

void ControlServer::AnswerHeld(const nlohmann::json& body) {
  std::vector<int> held;
  {
    std::lock_guard lock(heldMutex_);
    held.swap(held_);
  }
  const std::string line = body.dump();
  for (int fd : held) {
    UniqueFd owned(fd);
    detail::WriteLine(fd, line, std::chrono::steady_clock::now() + kExchangeLimit);
  }
}

void ControlServer::Close() {
  if (closed_.exchange(true)) return;
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(heldMutex_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  if (listenFd_ >= 0) {
    // Only the file bound here: a later program may have replaced a socket it took for stale.
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
    ::close(listenFd_);
    listenFd_ = -1;
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

}  // namespace halvoro::control
