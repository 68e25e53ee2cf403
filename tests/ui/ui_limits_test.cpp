// `halvoro ui`'s server under a hostile client with no token: oversized header blocks, slow
// header senders, more connections than it serves, bodies past the limit (chunked too), and a
// second server on its port. Each attack is scaled to run in a second or two; the process's
// memory must stay within a few MiB of where it was, and a real request is answered meanwhile.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/LocalFolder.h"
#include "tests/ui/HttpTestClient.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/ui/UiServer.h"
#include "tools/halvoro/ui/UiTunnel.h"

namespace halvoro::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kAnswerDeadline = 5s;  // a generous bound for "answered within 1 s"
// Under ThreadSanitizer every connection's thread carries the runtime's own state (megabytes per
// thread), which says nothing about the page's buffers: that build gets a looser bound, still far
// below what the attacks would hold if they were read whole (64 MiB and more).
#if defined(__SANITIZE_THREAD__)
constexpr std::int64_t kMemoryBoundKiB = 32 * 1024;
#else
constexpr std::int64_t kMemoryBoundKiB = 4 * 1024;
#endif

// VmRSS and VmHWM of this process, in KiB.
struct Memory {
  std::int64_t rss = 0, hwm = 0;
  static Memory Now() {
    Memory memory;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") status >> memory.rss;
      if (key == "VmHWM:") status >> memory.hwm;
    }
    return memory;
  }
};

class UiLimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/halvoro-ui-limits-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    platform::app::SetLocalFolderPath(folder_);
    session_ = std::make_unique<ClientSession>();
    tunnel_ = std::make_unique<UiTunnel>(*session_, TrafficSource{});
    token_ = NewAccessToken();
    UiServerLimits limits;
    limits.idleLimit = 1s;  // scaled down from 10 s
    ui_ = std::make_unique<UiServer>(*tunnel_, ListenAddress{"127.0.0.1", 0}, token_, limits);
    port_ = ui_->Start();
    // Warm up: the first answers allocate what every later one reuses.
    for (int i = 0; i < 3; ++i) RealRequest();
    before_ = Memory::Now();
  }

  void TearDown() override {
    ui_.reset();
    tunnel_.reset();
    session_.reset();
    platform::app::SetLocalFolderPath({});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // What the page asks most often, answered within the deadline.
  int RealRequest() {
    return httptest::Request(port_, "GET", "/api/state", {{"Authorization", "Bearer " + token_}}, {}, kAnswerDeadline)
        .status;
  }

  void ExpectMemoryBounded() {
    const Memory after = Memory::Now();
    EXPECT_LT(after.rss - before_.rss, kMemoryBoundKiB) << "VmRSS " << before_.rss << " -> " << after.rss << " KiB";
    EXPECT_LT(after.hwm - before_.hwm, kMemoryBoundKiB) << "VmHWM " << before_.hwm << " -> " << after.hwm << " KiB";
  }

  std::filesystem::path folder_;
  std::unique_ptr<ClientSession> session_;
  std::unique_ptr<UiTunnel> tunnel_;
  std::string token_;
  std::unique_ptr<UiServer> ui_;
  std::uint16_t port_ = 0;
  Memory before_;
};

// Sends `head`, then `piece` again and again up to `total` bytes or until the server stops taking
// them; the bytes it took.
std::size_t Flood(int fd, const std::string& head, const std::string& piece, std::size_t total) {
  std::size_t sent = 0;
  if (!httptest::SendAll(fd, head)) return 0;
  while (sent < total && httptest::SendAll(fd, piece)) sent += piece.size();
  return sent;
}

TEST_F(UiLimitsTest, OversizedHeaderBlocksAreCutOffWhileTheyAreRead) {
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
  };
  const Case cases[] = {
      // One header line of 64 MiB (the attack sent 300 MiB).
      {"huge header line", "GET /api/state HTTP/1.1\r\nX-Big: ", std::string(64 * 1024, 'a')},
      // Eight million headers of eight bytes (the attack sent a million).
      {"many headers", "GET /api/state HTTP/1.1\r\n", [] {
         std::string lines;
         for (int i = 0; i < 8192; ++i) lines += "X-h: v\r\n";
         return lines;
       }()},
      // A request line of 64 MiB.
      {"huge request line", "GET /", std::string(64 * 1024, 'b')},
  };
  constexpr std::size_t kTotal = 64 * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = httptest::ConnectLoopback(port_, 2s);
    ASSERT_GE(fd, 0);
    const std::size_t sent = Flood(fd, c.head, c.piece, kTotal);
    EXPECT_LT(sent, kTotal) << "the server read the whole block";
    const auto answer = httptest::ReadAnswer(fd);  // the library's refusal, or just the close
    EXPECT_TRUE(answer.status == -1 || answer.status == 414 || answer.status == 431 || answer.status == 400)
        << answer.status;
    ::close(fd);
    EXPECT_EQ(RealRequest(), 200);
  }
  ExpectMemoryBounded();
}

TEST_F(UiLimitsTest, SlowHeaderSendersNeitherDelayOthersNorStay) {
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    const int fd = httptest::ConnectLoopback(port_, 5s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(httptest::SendAll(fd, "GET /api/state HTTP/1.1\r\nX-Slow: "));
    slow.push_back(fd);
  }
  // Each sends one more byte every 100 ms; meanwhile real requests are answered in time. The
  // idle limit (1 s here) ends every slow connection, however steadily it sends.
  std::vector<bool> closed(slow.size(), false);
  const auto until = std::chrono::steady_clock::now() + 3s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (!closed[i] && !httptest::SendAll(slow[i], "a")) closed[i] = true;
    }
    EXPECT_EQ(RealRequest(), 200);
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(answered, 5);
  for (std::size_t i = 0; i < slow.size(); ++i) {
    // A connection the server ended reads its end (or a reset) at once.
    char byte = 0;
    const ssize_t n = ::recv(slow[i], &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(closed[i] || n == 0 || (n < 0 && errno != EAGAIN)) << "slow sender " << i << " still connected";
    ::close(slow[i]);
  }
  ExpectMemoryBounded();
}

TEST_F(UiLimitsTest, MoreIdleConnectionsThanTheServerTakesLeaveRoomForARealRequest) {
  // Three times the cap, all idle (the attack held 1,100).
  const UiServerLimits limits;
  std::vector<int> idle;
  for (unsigned i = 0; i < limits.maxConnections * 3; ++i) {
    const int fd = httptest::ConnectLoopback(port_, 2s);
    if (fd >= 0) idle.push_back(fd);
  }
  // Sent right behind them, while the server is still accepting and closing them.
  EXPECT_EQ(RealRequest(), 200);
  EXPECT_LE(ui_->OpenConnections(), limits.acceptedConnections);
  // Idle beyond the few kept, they were closed.
  std::size_t open = 0;
  for (int fd : idle) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) ++open;
  }
  EXPECT_LE(open, limits.maxIdleConnections);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(RealRequest(), 200);
  ExpectMemoryBounded();
}

TEST_F(UiLimitsTest, BodiesPastTheLimitAreRefusedWhateverTheirEncoding) {
  const std::string head = "POST /api/params HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  struct Case {
    const char* name;
    std::string headers;  // the rest of the header block
    std::string piece;    // sent again and again, up to 16 MiB
    std::size_t total;
    std::string end;      // after the pieces, if all were taken
    int status;
  };
  const Case cases[] = {
      // Past the limit and ended soon after: read to its end (and dropped), then 413.
      {"chunked, a little past the limit", "Transfer-Encoding: chunked\r\n\r\n", chunk(std::string(4096, ' ')),
       20 * 1024, "0\r\n\r\n", 413},
      // Going on and on (16 MiB): cut off, the connection closed.
      {"chunked, far past the limit", "Transfer-Encoding: chunked\r\n\r\n", chunk(std::string(4096, ' ')), 16u << 20,
       "0\r\n\r\n", -1},
      {"chunked, within the limit (read and parsed)", "Transfer-Encoding: chunked\r\n\r\n", chunk("not json"), 1,
       "0\r\n\r\n", 400},
      // Declared past the limit: 413 before any of it is read.
      {"declared length past the limit", "Content-Length: 16777216\r\n\r\n", std::string(4096, ' '), 16u << 20, "",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = httptest::ConnectLoopback(port_, 5s);
    ASSERT_GE(fd, 0);
    const std::size_t sent = Flood(fd, head + c.headers, c.piece, c.total);
    if (sent >= c.total) httptest::SendAll(fd, c.end);
    if (c.total > 1024 * 1024) {
      EXPECT_LT(sent, c.total) << "the server read the whole body";
    }
    const int status = httptest::ReadAnswer(fd).status;
    if (c.status == -1) {
      EXPECT_TRUE(status == -1 || status == 413) << status;
    } else {
      EXPECT_EQ(status, c.status);
    }
    ::close(fd);
  }
  EXPECT_EQ(RealRequest(), 200);
  ExpectMemoryBounded();
}

TEST_F(UiLimitsTest, ASecondServerOnTheSamePortIsRefused) {
  UiServer second(*tunnel_, ListenAddress{"127.0.0.1", port_}, NewAccessToken());
  EXPECT_THROW(second.Start(), std::runtime_error);
  // Nor can any other socket share the port (the server's socket has no SO_REUSEPORT).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(RealRequest(), 200);
}

TEST(ConnectionGuardTest, ClosesTheLongestIdleBeyondTheCountAndAnyPastTheLimit) {
  using Clock = ConnectionGuard::Clock;
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<int> idleSinceMs;  // per connection
    int nowMs;
    std::vector<std::size_t> close;
  };
  const Case cases[] = {
      {"none", {}, 0, {}},
      {"within count and time", {0, 10, 20}, 500, {}},
      {"one over the count: the oldest", {30, 10, 20, 40}, 500, {1}},
      {"two over the count", {30, 10, 20, 40, 50}, 500, {1, 2}},
      {"past the limit", {0, 900, 950}, 1000, {0}},
      {"exactly at the limit", {0, 500}, 1000, {0}},
      {"over the count and past the limit", {0, 100, 990, 995}, 1150, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Clock::time_point> since;
    for (int ms : c.idleSinceMs) since.push_back(t0 + std::chrono::milliseconds(ms));
    EXPECT_EQ(ConnectionGuard::ToClose(since, t0 + std::chrono::milliseconds(c.nowMs), 3, 1000ms), c.close);
  }
}

}  // namespace
}  // namespace halvoro::ui
