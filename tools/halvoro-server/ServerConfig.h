#pragma once
// Settings and counters of the reference server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvoro::server {

// The default port of the server. Not 4550: that is the client's own local port.
inline constexpr std::uint16_t kDefaultServerPort = 4551;

struct ServerConfig {
  std::string listenAddress = "127.0.0.1";  // numeric IPv4
  std::uint16_t port = kDefaultServerPort;  // 0: a free port (see ReferenceServer::Port)
  // A second socket offered to registering clients as their direct endpoint; 0: a free port.
  std::optional<std::uint16_t> directPort;
  // "HV_IP" of the offer; empty: the listen address.
  std::string directAddress;
  // The direct socket takes datagrams but never answers (clients then fall back to the relay).
  bool silentDirect = false;
  // Keep-alives to every authenticated client at this interval; zero: none.
  std::chrono::milliseconds keepAliveInterval{0};
  // Answer ICMP echo requests that arrive inside the tunnel.
  bool echo = false;
  // A client not heard from for this long is forgotten.
  std::chrono::milliseconds sessionIdleTimeout{std::chrono::minutes(2)};
  // Sessions kept at most; registrations from further endpoints are dropped.
  std::size_t maxSessions = 1024;
  // The shared password as UTF-8; the server derives the tunnel key from it and wipes its copy.
  std::string password;
};

struct ServerCounters {
  std::uint64_t registrations = 0;
  std::uint64_t auth_ok = 0;
  std::uint64_t auth_failed = 0;
  std::uint64_t data_packets_in = 0;   // IP packets opened from clients
  std::uint64_t data_packets_out = 0;  // IP packets sealed to clients
  std::uint64_t data_failures = 0;     // data that did not open
  std::uint64_t echo_replies = 0;
  std::uint64_t keepalives_sent = 0;
  std::uint64_t keepalive_echoes_received = 0;
  std::uint64_t keepalive_echo_mismatches = 0;  // echoes that differ from the keep-alive sent
  std::uint64_t disconnects_received = 0;
  std::uint64_t disconnects_sent = 0;
  std::uint64_t direct_ignored = 0;   // datagrams the silent direct socket took
  std::uint64_t dropped = 0;          // invalid, unexpected or unauthenticated datagrams
};

}  // namespace halvoro::server
