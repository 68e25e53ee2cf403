#pragma once
// Settings of the reference server.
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
  // Authenticated sessions kept at most; authentications beyond are refused.
  std::size_t maxSessions = 1024;
  // Sessions that have registered but not authenticated: at most this many (a newcomer evicts the
  // oldest), each for at most this long. A real client authenticates one round trip after its
  // registration is answered.
  std::size_t maxPendingSessions = 4096;
  std::chrono::milliseconds pendingTimeout{5000};
  // Sessions one source address may hold, pending and authenticated (clients behind one NAT
  // address share it).
  std::size_t maxSessionsPerSource = 256;
  // Memory that unfinished packets may hold: per session, and of all sessions together (a session
  // holding more than kReassemblyFairShare gets no more fragments stored once the total is spent).
  std::size_t sessionReassemblyBytes = 1024 * 1024;
  std::size_t totalReassemblyBytes = 64 * 1024 * 1024;
  // Nonces of accepted authentication requests remembered, so that a replay authenticates nothing.
  std::size_t acceptedNonceMemory = 32768;
  // A clear-text disconnect signal or registration for a session whose client sent sealed traffic
  // this recently is confirmed first: the server probes the client with a keep-alive and ends the
  // session only when nothing is heard from it for `endConfirmWait`.
  std::chrono::milliseconds clearTextGrace{5000};
  std::chrono::milliseconds endConfirmWait{1000};
  // Event lines that any datagram can cause (drops, failures, keep-alives): at most this many per
  // second, the rest counted in one line.
  std::uint32_t perDatagramLinesPerSecond = 20;
  // Forwarding: what clients may reach besides the networks the operator routes. Other clients'
  // pool addresses, and this machine's own addresses other than the tunnel address, are refused
  // unless allowed.
  bool allowClientToClient = false;
  bool allowLocalAddresses = false;
  // Shards (each a socket per port, an I/O thread and its share of the sessions); 0: one per core.
  // maxSessions and the pool are shared by the shards; the pending cap and the reassembly total
  // are divided among them; the cap per source address holds in each shard.
  std::size_t shards = 1;
  // Threads that help a shard open, or a device reader seal, a large batch of packets (one batch
  // at a time, shared by every shard and reader; a batch that finds them busy runs on its own
  // thread). None given: one per core beyond the first, at most three
  // (platform::ParallelBatch::DefaultWorkers, which HALVORO_PARALLEL_WORKERS sets).
  std::optional<std::size_t> parallelWorkers;
  // Whether each device reader sends its datagrams on a thread of its own while it reads and seals
  // the next packets (SendStage). None given: on a machine with more than one core.
  std::optional<bool> pipelined;
  // The shared password as UTF-8; the server derives the tunnel key from it and wipes its copy.
  std::string password;
};

}  // namespace halvoro::server
