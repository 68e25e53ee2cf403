#pragma once
// Keeps the page's HTTP connections that wait for a request few and short-lived. A connection is
// idle from its accept until its request's header block is complete, and again after each answer
// (keep-alive); it is busy while a request is handled (an event stream is busy for its life).
//
// - At most `maxIdle` connections are idle at once: when another one opens, the one idle the
//   longest is closed, so idle or dribbling connections cannot hold the server's slots and a
//   real request still gets in.
// - At most `maxOpen` connections are open and not being closed: one more is closed at once.
//   This is decided as each connection is accepted, on exact counts; the library's own caps,
//   which also count connections still closing, are set higher, so a burst of connections that
//   this guard is closing cannot make the library refuse a real request.
// - An idle connection is closed once it has been idle for `idleLimit` (the deadline for a whole
//   header block, however slowly it is sent).
//
// Closing means shutdown(2) of the connection's socket: the HTTP library's thread for that
// connection then sees the end and closes it itself. A socket is only shut down while its
// connection is listed, and the library reports a connection closed (Closed) before it closes
// the descriptor, so the descriptor cannot have been reused by then. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace halvoro::ui {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionGuard(std::size_t maxOpen, std::size_t maxIdle, std::chrono::milliseconds idleLimit);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  void Opened(const void* connection, int fd);
  void Closed(const void* connection);
  void Busy(const void* connection);
  void Idle(const void* connection);
  // Connections accepted and not yet closed.
  std::size_t Open() const;

  // The decision, apart from the sockets: which of `idleSince` (idle connections, in any order)
  // to close at `now`.
  static std::vector<std::size_t> ToClose(const std::vector<Clock::time_point>& idleSince, Clock::time_point now,
                                          std::size_t maxIdle, std::chrono::milliseconds idleLimit);

 private:
  struct Entry {
    int fd = -1;
    bool busy = false;
    bool closing = false;  // shut down, waiting for the library to close it
    Clock::time_point idleSince;
  };

  void EnforceLocked(Clock::time_point now);
  void Loop();

  const std::size_t maxOpen_;
  const std::size_t maxIdle_;
  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<const void*, Entry> connections_;  // guarded by mutex_
  bool quit_ = false;                         // guarded by mutex_
  std::thread thread_;                        // started last
};

}  // namespace halvoro::ui
