#include "tools/halvoro/demo/Demo.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "linuxnet/IcmpEcho.h"
#include "platform/foundation/Console.h"
#include "platform/vpn/ChannelBackend.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "server/ReferenceServer.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/TunnelDriver.h"

namespace halvoro {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr linuxnet::Ipv4Address kClientAddress{172, 26, 24, 1};  // the address the channel assigns
constexpr linuxnet::Ipv4Address kPingTarget{10, 26, 0, 1};
constexpr std::uint16_t kPingIdentifier = 0x4856;
constexpr int kPings = 3;

// A fresh password for each run: server and client share it in-process, and nothing is built in.
std::string RandomPassword() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Two hex digits for each byte and the closing NUL: 16 bytes need 33 characters.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string Dotted(const linuxnet::Ipv4Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// The channel's in-memory system side, captured when the platform creates it.
class BackendCapture {
 public:
  // The factory holds a pointer to this object, so the object has to outlive its registration. If
  // the factory runs again, the newest backend replaces the one before.
  BackendCapture() {
    platform::vpn::SetChannelBackendFactory([this] {
      auto backend = std::make_shared<platform::vpn::MemoryChannelBackend>();
      std::lock_guard lock(mutex_);
      backend_ = backend;
      return backend;
    });
  }
  // Unregisters the factory while the mutex and pointer it uses still exist; members are destroyed
  // after this body.
  ~BackendCapture() { platform::vpn::SetChannelBackendFactory({}); }
  // Null until the platform has asked for a backend. The caller gets its own shared reference, so
  // it can use the backend without holding the lock.
  std::shared_ptr<platform::vpn::MemoryChannelBackend> backend() {
    std::lock_guard lock(mutex_);
    return backend_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<platform::vpn::MemoryChannelBackend> backend_;
};

// Microseconds in, milliseconds with three decimals out: 1234 becomes "1.234".
std::string FormatMillis(long long micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1000.0);
  return text;
}

// Sends the echo requests through the tunnel and checks every answer.
bool Ping(platform::vpn::MemoryChannelBackend& backend) {
  bool ok = true;
  for (int i = 1; i <= kPings; ++i) {
    const std::size_t before = backend.Delivered().size();
    const auto sent = SteadyClock::now();
    backend.InjectOutgoing(linuxnet::BuildEchoRequest(kClientAddress, kPingTarget, kPingIdentifier, static_cast<std::uint16_t>(i)));
    if (!backend.WaitForDelivered(before + 1, std::chrono::seconds(5))) {
      platform::WriteErrLine("halvoro demo: no answer to echo request " + std::to_string(i));
      return false;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - sent).count();
    const auto reply = linuxnet::ParseEchoReply(backend.Delivered()[before]);
    if (!reply || reply->source != kPingTarget || reply->destination != kClientAddress ||
        reply->identifier != kPingIdentifier || reply->sequence != i) {
      platform::WriteErrLine("halvoro demo: the answer to echo request " + std::to_string(i) + " is not its echo reply");
      ok = false;
      continue;
    }
    platform::WriteOutLine("reply from " + Dotted(reply->source) + ": icmp_seq=" + std::to_string(i) +
                           " time=" + FormatMillis(micros) + " ms");
  }
  return ok;
}

}  // namespace

int RunDemo(bool relay, std::atomic<bool>& stopSignal) {
  // Comes before RandomPassword, which draws on libsodium. A result of 1 means it was already
  // initialized, so only negative values are failures.
  if (sodium_init() < 0) {
    platform::WriteErrLine("halvoro demo: Failed to initialize libsodium");
    return 1;
  }
  server::ServerConfig config;
  // Port 0 leaves the choice of a free port to the system; the real number is asked of the server
  // after Start.
  config.port = 0;
  config.directPort = 0;
  config.silentDirect = relay;
  config.echo = true;
  config.keepAliveInterval = std::chrono::seconds(5);
  config.password = RandomPassword();
  // Copied for the client now, because config is moved into the server on the next line.
  const std::string password = config.password;
  server::ReferenceServer server(std::move(config));
  server.Start();
  platform::WriteOutLine("server: listening on 127.0.0.1:" + std::to_string(server.Port()) + ", direct endpoint 127.0.0.1:" +
                         std::to_string(server.DirectPort().value_or(0)) + (relay ? " (silent)" : ""));

  // Declared before the session, so it is registered before the tunnel starts and is destroyed
  // after the session.
  BackendCapture capture;
  ClientSession session;
  TunnelParams params;
  params.host = "127.0.0.1";
  params.port = std::to_string(server.Port());
  params.mac = "02:00:5E:10:00:01";
  params.password = password;
  session.SetParams(params);

  // With the direct endpoint silent only the relay path can work, so any other type fails the
  // demo.
  const std::string expectedType = relay ? "Relay" : "Direct";
  const int code = DriveTunnel(session, params, stopSignal, [&](const std::string& type) {
    if (type != expectedType) {
      platform::WriteErrLine("halvoro demo: expected a " + expectedType + " path, got " + type);
      return false;
    }
    // "Connected" comes with the authentication; the channel starts a moment later.
    auto backend = capture.backend();
    // Up to 100 waits of 50 ms, about 5 seconds. The backend is fetched again each time, as it may
    // not have existed on the round before.
    for (int i = 0; i < 100 && !(backend && backend->StartParameters()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      backend = capture.backend();
    }
    // Tested again because the loop also ends when its time runs out; the order keeps a null
    // backend from being used.
    const bool answered = backend && backend->StartParameters() && Ping(*backend);
    const auto counters = server.Counters();
    platform::WriteOutLine("server: " + std::to_string(counters.registrations) + " registration(s), " +
                           std::to_string(counters.auth_ok) + " authentication(s), " +
                           std::to_string(counters.data_packets_in) + " packet(s) in, " +
                           std::to_string(counters.echo_replies) + " echo repl(ies)");
    stopSignal.store(true);  // the demo's last step: stop the VPN
    return answered;
  });
  // Waits before the server stops, so that a start still under way has its peer, but for no more
  // than ten seconds.
  session.WaitForStartSettled(std::chrono::seconds(10));
  server.Stop();
  if (code == 0) platform::WriteOutLine("demo: every step worked");
  return code;
}

}  // namespace halvoro
