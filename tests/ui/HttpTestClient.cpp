/*
 * Writes HTTP/1.1 requests as plain text to loopback TCP sockets and parses what comes back. A
 * whole request runs from connect through send to a read that stops when the connection ends, so
 * it depends on the server closing. A stream is read on its own thread instead, which parses the
 * head once and then adds body bytes under a mutex, waking waiters each time. Both paths share the
 * head parser and the chunk decoder.
 */
#include "tests/ui/HttpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace halvoro::ui::httptest {
namespace {

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\n" at the start of `raw`; the length of the
// head, or 0 while it is incomplete.
std::size_t ParseHead(const std::string& raw, HttpAnswer& answer) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const std::size_t lineEnd = raw.find("\r\n");
  const std::string statusLine = raw.substr(0, lineEnd);
  const std::size_t space = statusLine.find(' ');
  // For "HTTP/1.1 200 OK" the space is at 8 and atoi reads "200", stopping at the next space. A
  // status line without a space gives 0, which stays distinct from -1 for no answer.
  answer.status = space == std::string::npos ? 0 : std::atoi(statusLine.c_str() + space + 1);
  for (std::size_t at = lineEnd + 2; at < end;) {
    const std::size_t next = raw.find("\r\n", at);
    const std::string line = raw.substr(at, next - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      // A repeated header keeps its last value, since the assignment overwrites the earlier one.
      answer.headers[Lower(line.substr(0, colon))] = line.substr(valueStart);
    }
    at = next + 2;
  }
  return end + 4;
}

}  // namespace

std::string HttpAnswer::Header(const std::string& name) const {
  // A missing header and one with an empty value both give an empty string; HasHeader tells them
  // apart.
  const auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpAnswer::HasHeader(const std::string& name) const { return headers.count(Lower(name)) != 0; }

int ConnectLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The rest below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool Dechunk(std::string& raw, std::string& out) {
  while (true) {
    const std::size_t lineEnd = raw.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    const std::size_t size = std::stoul(raw.substr(0, lineEnd), nullptr, 16);
    if (size == 0) return true;
    // An incomplete chunk stays in `raw` untouched, so a later call can retry with more bytes. For
    // "5\r\nhello\r\n" lineEnd is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed.
    if (raw.size() < lineEnd + 2 + size + 2) return false;
    out.append(raw, lineEnd + 2, size);
    raw.erase(0, lineEnd + 2 + size + 2);
  }
}

HttpAnswer ReadAnswer(int fd) {
  std::string raw;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // End of connection, timeout and error all stop here, and whatever arrived is still parsed.
    // The caller keeps ownership of `fd`.
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  HttpAnswer answer;
  const std::size_t head = ParseHead(raw, answer);
  if (head == 0) return HttpAnswer{};
  std::string rest = raw.substr(head);
  if (Lower(answer.Header("Transfer-Encoding")) == "chunked") {
    Dechunk(rest, answer.body);
  } else {
    answer.body = std::move(rest);
  }
  return answer;
}

HttpAnswer Request(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                   const std::string& body, std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port, timeout);
  if (fd < 0) return HttpAnswer{};
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    hasHost = hasHost || Lower(name) == "host";
    text += name + ": " + value + "\r\n";
  }
  if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Without "Connection: close" the server could keep the connection open, and ReadAnswer would
  // wait for its timeout.
  text += "Connection: close\r\n\r\n" + body;
  HttpAnswer answer;
  if (SendAll(fd, text)) answer = ReadAnswer(fd);
  ::close(fd);
  return answer;
}

StreamReader::StreamReader(std::uint16_t port, const std::string& target) {
  fd_ = ConnectLoopback(port, std::chrono::seconds(60));
  if (fd_ >= 0) {
    SendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nAccept: text/event-stream\r\n\r\n");
  }
  thread_ = std::thread([this] { Read(); });
}

StreamReader::~StreamReader() {
  // Shutdown wakes a recv blocked in the thread. The descriptor is closed only after the join, so
  // its number cannot be reused while Read still uses it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void StreamReader::Read() {
  std::string raw;
  std::size_t head = 0;
  bool chunked = false;
  char buffer[16384];
  while (fd_ >= 0) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    // Locked only after recv returns, so Body, Status and WaitFor are not held up while the stream
    // is silent.
    std::lock_guard lock(mutex_);
    if (head == 0) {
      HttpAnswer answer;
      head = ParseHead(raw, answer);
      if (head == 0) continue;
      status_ = answer.status;
      chunked = Lower(answer.Header("Transfer-Encoding")) == "chunked";
      raw.erase(0, head);
    }
    bool last = false;
    if (chunked) {
      last = Dechunk(raw, body_);
    } else {
      body_ += raw;
      raw.clear();
    }
    arrived_.notify_all();
    if (last) break;
  }
  std::lock_guard lock(mutex_);
  // Also reached at once when the connect failed, so WaitFor gives up after one look instead of
  // using its whole limit.
  ended_ = true;
  arrived_.notify_all();
}

std::string StreamReader::Body() {
  std::lock_guard lock(mutex_);
  return body_;
}

int StreamReader::Status() {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace halvoro::ui::httptest
