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
  // Answer ICMP echo requests that arrive inside the tunnel (not together with forwarding).
  bool echo = false;
  // Forwarding: each authenticated session gets an address of this pool (an IPv4 prefix such as
  // "10.99.0.0/24"); opened IP packets are translated to it and written to the server's packet
  // device, and packets the device delivers to a pool address go back to that session. Empty: no
  // forwarding.
  std::string clientPool;
  // The TUN device that forwarding creates (Linux, root or CAP_NET_ADMIN), unless a packet
  // device was handed to ReferenceServer::SetPacketDevice.
  std::string tunName;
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

  // Forwarding: packets handed to the packet device, and packets from it sealed to clients.
  std::uint64_t forwarded_to_network = 0;
  std::uint64_t forwarded_to_clients = 0;
  // Forwarded packets dropped, by reason (both directions).
  std::uint64_t forward_not_ipv4 = 0;
  std::uint64_t forward_truncated = 0;
  std::uint64_t forward_malformed = 0;
  std::uint64_t forward_foreign_address = 0;  // a client's source, or an ICMP error's quote, not its own
  std::uint64_t forward_no_session = 0;       // to a pool address that no live session holds
  std::uint64_t forward_device_refused = 0;   // the device did not take a packet
  std::uint64_t pool_exhausted = 0;           // authentications refused for want of a free address
};

}  // namespace halvoro::server
