// `halvoro up` exits only after its stop has finished: on SIGINT, on SIGTERM and on the peer's
// disconnect signal, the 20-byte disconnect signal leaves local port 4550 before the process
// ends, every round. The client (direct-only mode) talks to the reference server through a UDP
// relay of this test, which sees every datagram on the wire and can speak for the server. Each
// test runs in a private network namespace of its own (root only), so port 4550 is its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/ClientProcess.h"
#include "server/ReferenceServer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string kSignalText = "{\"Disconnect\":true}";
Bytes DisconnectSignal() {
  Bytes bytes{7};
  bytes.insert(bytes.end(), kSignalText.begin(), kSignalText.end());
  return bytes;
}

struct Datagram {
  std::uint16_t fromPort;
  Bytes bytes;
};

// Forwards between the client (whoever sends to its port) and the server, recording what the
// client sends. A peer disconnect signal goes to the client from the relay's port, which is the
// client's peer.
class Relay {
 public:
  explicit Relay(std::uint16_t serverPort) {
    clientSide_ = Bind(0);
    serverSide_ = Bind(0);
    sockaddr_in server = Loopback(serverPort);
    ::connect(serverSide_, reinterpret_cast<sockaddr*>(&server), sizeof server);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_.store(true);
    thread_.join();
    ::close(clientSide_);
    ::close(serverSide_);
  }

  std::uint16_t Port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(clientSide_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    fromClient_.clear();
  }

  // Waits (bounded) for a datagram from the client that `matches`.
  template <class Match>
  bool WaitFor(Match matches, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      {
        std::lock_guard lock(mutex_);
        for (const auto& d : fromClient_) {
          if (matches(d)) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  void SendToClient(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    ::sendto(clientSide_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static int Bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }

  void Run() {
    std::uint8_t buffer[65536];
    while (!stop_.load()) {
      pollfd fds[2] = {{clientSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(clientSide_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n >= 0) {
          std::lock_guard lock(mutex_);
          client_ = from;
          fromClient_.push_back({ntohs(from.sin_port), Bytes(buffer, buffer + n)});
          ::send(serverSide_, buffer, static_cast<std::size_t>(n), 0);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(serverSide_, buffer, sizeof buffer, 0);
        std::lock_guard lock(mutex_);
        if (n >= 0 && client_.sin_port != 0) {
          ::sendto(clientSide_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client_),
                   sizeof client_);
        }
      }
    }
  }

  int clientSide_ = -1;
  int serverSide_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  sockaddr_in client_{};           // guarded by mutex_
  std::vector<Datagram> fromClient_;  // guarded by mutex_
  std::thread thread_;
};

enum class Trigger { Interrupt, Terminate, PeerSignal };

struct StopCase {
  const char* name;
  Trigger trigger;
  int exitCode;  // as before the fix: 0 for a stop the user asked for, 1 when the peer ended it
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopOnTheWire : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !clitest::EnterPrivateNetwork()) {
      GTEST_SKIP() << "needs root to run in a private network namespace";
    }
    folder_ = std::filesystem::temp_directory_path() / ("halvoro-cli-wire-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    halvoro::server::ServerConfig config;
    config.port = 0;
    config.keepAliveInterval = 200ms;
    config.password = password_;
    server_ = std::make_unique<halvoro::server::ReferenceServer>(std::move(config));
    server_->Start();
    relay_ = std::make_unique<Relay>(server_->Port());
  }
  void TearDown() override {
    relay_.reset();
    if (server_) server_->Stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  std::unique_ptr<clitest::ClientProcess> StartClient() {
    return std::make_unique<clitest::ClientProcess>(
        HALVORO_CLI_PATH,
        std::vector<std::string>{"up", "--once", "--channel", "memory", "--host", "127.0.0.1", "--port", std::to_string(relay_->Port()), "--mac",
                                 "02:00:5E:10:00:01", "--direct"},
        std::vector<std::string>{"HALVORO_PASSWORD=" + password_, "XDG_DATA_HOME=" + folder_.string()},
        folder_ / "up.out");
  }

  const std::string password_ = "wire test " + std::to_string(::getpid());
  std::filesystem::path folder_;
  std::unique_ptr<halvoro::server::ReferenceServer> server_;
  std::unique_ptr<Relay> relay_;
};

TEST_P(StopOnTheWire, TheDisconnectSignalLeavesPort4550BeforeTheProcessEnds) {
  const StopCase& c = GetParam();
  const Bytes signal = DisconnectSignal();
  const auto isSignalFrom4550 = [&](const Datagram& d) { return d.fromPort == 4550 && d.bytes == signal; };
  const auto isKeepAliveEcho = [](const Datagram& d) { return d.fromPort == 4550 && !d.bytes.empty() && d.bytes[0] == 6; };
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    relay_->Clear();
    auto client = StartClient();
    ASSERT_TRUE(client->started());
    ASSERT_TRUE(client->WaitForLine("status: Connected (Direct)", 10s)) << client->Output();
    // Every other round (and always for the peer, whose signal only the running tunnel reads) the
    // trigger waits until the channel runs: it echoes the server's keep-alives. The other rounds
    // stop while "Connected" has just been reported and the channel is still being set up.
    if (c.trigger == Trigger::PeerSignal || round % 2 == 1) {
      ASSERT_TRUE(relay_->WaitFor(isKeepAliveEcho, 10s)) << client->Output();
    }
    switch (c.trigger) {
      case Trigger::Interrupt: client->Signal(SIGINT); break;
      case Trigger::Terminate: client->Signal(SIGTERM); break;
      case Trigger::PeerSignal: relay_->SendToClient(signal); break;
    }
    const auto exitCode = client->WaitForExit(15s);
    ASSERT_TRUE(exitCode) << "still running after 15 s\n" << client->Output();
    EXPECT_EQ(*exitCode, c.exitCode) << client->Output();
    // Sent before the exit: it is in the relay's socket by now, at most not yet read.
    EXPECT_TRUE(relay_->WaitFor(isSignalFrom4550, 2s)) << "no disconnect signal from port 4550\n" << client->Output();
    if (c.trigger == Trigger::PeerSignal) {
      EXPECT_NE(client->Output().find("halvoro: the tunnel ended: the server sent its disconnect signal"), std::string::npos)
          << client->Output();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Triggers, StopOnTheWire,
                         ::testing::Values(StopCase{"SIGINT", Trigger::Interrupt, 0},
                                           StopCase{"SIGTERM", Trigger::Terminate, 0},
                                           StopCase{"PeerSignal", Trigger::PeerSignal, 1}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
