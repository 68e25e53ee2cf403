/*
 * Moves one newline-terminated line each way over a stream socket, by a deadline. Writing and
 * reading loop alike: WaitFor polls with the time left, then a non-blocking send or recv takes
 * what it can. The deadline is one fixed instant for the whole line, so a peer that trickles bytes
 * gains no extra time.
 */
#include "tools/control/LineSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoro::control::detail {
namespace {

// Waits until `fd` is ready for `events`; false when the deadline passes first or poll fails.
bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded down to whole milliseconds, so with 0.6 ms left the wait already counts as over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WriteLine(int fd, const std::string& line, Deadline deadline) {
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ReadLine(int fd, std::size_t limit, Deadline deadline, std::string& error) {
  std::string line;
  char buffer[4096];
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      error = "no answer in time";
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      error = "the connection closed without an answer";
      return std::nullopt;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      error = std::string("reading failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    line.append(buffer, static_cast<std::size_t>(n));
    // Bytes that arrive behind the line end in the same read are dropped with the buffer, so a
    // second line cannot be read reliably afterwards.
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
    if (line.size() > limit) {
      error = "the line is longer than " + std::to_string(limit) + " bytes";
      return std::nullopt;
    }
  }
}

}  // namespace halvoro::control::detail
