#pragma once
// The reference server of the tunnel protocol, embeddable in tests and the demo.
//
// Shards: the server runs `config.shards` shards (Shard.h), each with its own socket on every
// port (a SO_REUSEPORT group the kernel steers by client endpoint, linuxnet/ReusePortSteering.h),
// I/O thread, session lock, sessions and timers, so the cores share the work and a client's
// datagrams always meet the shard that holds its session. The shards share the counters, the
// memory of accepted nonces, the cap on authenticated sessions, the client pool, the event log
// and the packet device.
// Forwarding adds a device reader thread per lane of the packet device (the server's TUN device
// has a queue per shard; the kernel keeps each flow on one queue): packet device -> translated
// without any lock -> the shard that holds the destination's pool address (ClientPool) looks its
// session up under its lock -> sealed and sent without a lock.
// A session holds its pool address from its (first) authentication until it ends: disconnect
// signal (either side), a new connection from its endpoint, idle timeout, Stop (which sends every
// client the disconnect signal, so that clients start again at once).
// Counters are raised before the datagram they count is sent, so a client that has received an
// answer can rely on the count. Event lines carry no control characters from peers, and those any
// datagram can cause are limited per second (across the shards).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "linuxnet/Endpoint.h"
#include "linuxnet/UdpSocket.h"
#include "server/ClientPool.h"
#include "server/PacketDevice.h"
#include "server/ServerConfig.h"
#include "server/ServerCounters.h"
#include "server/SessionSnapshot.h"
#include "server/Shard.h"

namespace halvoro::server {

class ReferenceServer {
 public:
  // One line per event (registration, authentication, keep-alive, disconnect, drop, ...). Never
  // carries the password or the key. May be called from several threads.
  using EventLog = std::function<void(const std::string& line)>;
  // Every IP packet opened from a client.
  using PacketHandler = server::PacketHandler;

  explicit ReferenceServer(ServerConfig config, EventLog log = {});
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Binds the sockets and starts the I/O thread; std::system_error when a port cannot be bound.
  // With forwarding configured it first opens the packet device (the TUN device `tunName` unless
  // one was set): std::invalid_argument for a bad pool or setting, std::runtime_error when the
  // device cannot be made.
  void Start();
  // Stops the threads, closes the sockets and releases the packet device (the TUN device and its
  // route are gone when it returns); idempotent.
  void Stop();

  // The packet device that forwarding uses instead of a TUN device (tests, embedding); before
  // Start. The server owns it from then on and releases it at Stop.
  void SetPacketDevice(std::unique_ptr<PacketDevice> device);
  // The pool address of the client's session while forwarding, if it holds one.
  std::optional<std::uint32_t> ClientAddress(const linuxnet::Endpoint& client) const;

  std::uint16_t Port() const noexcept { return port_.load(); }
  std::optional<std::uint16_t> DirectPort() const noexcept;
  const std::string& ListenAddress() const noexcept { return config_.listenAddress; }
  // The shards a server of these settings runs: `shards`, or one per core when 0.
  static std::size_t ShardsFor(const ServerConfig& config);
  ServerCounters Counters() const noexcept;

  void SetDirectSilent(bool silent) noexcept { shared_.directSilent.store(silent); }
  std::size_t ShardCount() const noexcept { return shards_.size(); }
  void SetPacketHandler(PacketHandler handler);

  std::vector<linuxnet::Endpoint> AuthenticatedClients() const;
  bool IsAuthenticated(const linuxnet::Endpoint& client) const;
  // Every session as it stands, copied under the session lock (never blocks the I/O thread for
  // longer than the copy).
  std::vector<SessionSnapshot> Sessions() const;
  // At most `limit` sessions whose endpoints follow `after` (all from the first when none), in
  // endpoint order: a status display pages through many sessions without holding the lock long.
  std::vector<SessionSnapshot> Sessions(std::optional<linuxnet::Endpoint> after, std::size_t limit) const;
  std::size_t SessionCount() const;
  // Bytes that unfinished packets of all sessions hold.
  std::size_t UnfinishedPacketBytes() const;

  // Handles one datagram from `from` as if it had come to the main socket (or to the direct one),
  // on the calling thread; the I/O thread calls the same handler. Lets tests and the fuzz target
  // feed datagrams without sockets: before Start the sockets are closed and answers are dropped.
  void Receive(const linuxnet::Endpoint& from, Vellicor::ByteView datagram, bool viaDirect = false);
  // A batch as one recvmmsg would hand it over, each shard's datagrams under one hold of its lock,
  // as its I/O thread handles a read (a benchmark of the receive path feeds it).
  void Receive(std::span<const linuxnet::ReceivedDatagram> datagrams, bool viaDirect = false);

  // Sends the client a DisconnectSignal and ends its session; false when there is none.
  bool SendDisconnect(const linuxnet::Endpoint& client);
  // Seals an IP packet to an authenticated client; false when there is none.
  bool SendData(const linuxnet::Endpoint& client, Vellicor::ByteView ipPacket);
  // Sends a keep-alive now (besides the timer's); false when the client is not authenticated.
  bool SendKeepAlive(const linuxnet::Endpoint& client);

 private:
  void BindShards(const linuxnet::Endpoint& listen);
  void AnnounceStart(const linuxnet::Endpoint& listen);
  void RunDeviceReader(const std::shared_ptr<PacketDevice>& device, std::size_t lane);
  void ForwardToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes, Outcome& out);
  void OpenPacketDevice();
  Shard& ShardOf(const linuxnet::Endpoint& client) const;
  // The shard whose session holds the pool address `address` (the first for any other address).
  std::size_t ShardOfPoolAddress(std::uint32_t address) const noexcept;

  ServerConfig config_;
  Vellicor::Bytes key_;
  ShardShared shared_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<ClientPool> pool_;         // while forwarding (from Start to Stop)
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> running_{false};
  std::mutex lifecycleMutex_;                // serialises Start, Stop and SetPacketDevice
  std::vector<std::thread> deviceThreads_;   // one reader per lane of the device
};

}  // namespace halvoro::server
