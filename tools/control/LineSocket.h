#pragma once
// One line of text each way over a connected stream socket, with a deadline: what the control
// socket's server and client exchange. Internal to tools/control.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace halvoro::control::detail {

using Deadline = std::chrono::steady_clock::time_point;

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Writes `line` and a line end; false when the peer is gone or the deadline passed first.
bool WriteLine(int fd, const std::string& line, Deadline deadline);

// Reads up to the first line end (not included). Nothing, with `error` set, when the peer closed
// first, the deadline passed, or the line grew past `limit` bytes.
std::optional<std::string> ReadLine(int fd, std::size_t limit, Deadline deadline, std::string& error);

}  // namespace halvoro::control::detail
