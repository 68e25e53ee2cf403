#pragma once
// A small HTTP/1.1 client over raw sockets to 127.0.0.1, for the page's server tests: whole
// requests (Connection: close, the answer read to its end) and an event stream read as it comes.
// It sends exactly what it is given, so the tests can also send what no real client would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvoro::ui::httptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = -1;  // -1: no answer (refused, closed or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// A connected TCP socket to 127.0.0.1:port (receive timeout `timeout`), or -1.
int ConnectLoopback(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Sends all of `data`; false when the peer is gone.
bool SendAll(int fd, const std::string& data);
// Reads to the end of the connection (or the receive timeout) and parses the answer.
HttpAnswer ReadAnswer(int fd);

// METHOD target with `headers`; a Host header "127.0.0.1:PORT" unless `headers` has one; a
// Content-Length for a body or a POST.
// `timeout` bounds each wait for the answer's bytes.
HttpAnswer Request(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Takes what can be taken of a chunked body from `raw` into `out`; true once the last chunk came.
bool Dechunk(std::string& raw, std::string& out);

// GET target as an event stream, read on a thread of its own until the server ends it or the
// object goes.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& target);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Waits (up to `limit`) until `ready` holds for the body so far or the stream ended; returns
  // what `ready` said last.
  template <typename Ready>
  bool WaitFor(std::chrono::milliseconds limit, Ready ready) {
    std::unique_lock lock(mutex_);
    bool result = false;  // `ready` is asked once per look (it may keep track of what it saw)
    arrived_.wait_for(lock, limit, [&] {
      result = ready(body_);
      return result || ended_;
    });
    return result;
  }
  std::string Body();
  int Status();

 private:
  void Read();

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string body_;  // guarded by mutex_
  int status_ = -1;   // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace halvoro::ui::httptest
