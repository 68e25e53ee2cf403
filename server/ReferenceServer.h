#pragma once
// The reference server of the tunnel protocol, embeddable in tests and the demo.
//
// Flow: one I/O thread polls the main socket, the optional direct socket and a wake-up event.
// A ready socket is read in batches (recvmmsg, linuxnet::ReceiveBatch::kDefaultCapacity per call, at most
// kReadsPerWake per wake-up so one busy socket cannot starve the other or the timers); a batch is
// handled in arrival order under one hold of the session mutex, its answers go out together
// (sendmmsg) before the mutex is released, and its events, packet handler calls and device writes
// (the Outcome) follow without it. Each datagram goes by its code to the control path
// (ControlPath: registration, authentication, keep-alive echo, disconnect signal, timers) or the
// data path (DataPath: open, forward; seal back); both keep their state in the SessionTable.
// Forwarding adds a device reader thread: packet device -> session of the destination pool
// address -> destination becomes the client's inner address -> sealed to the client.
// A session holds its pool address from its (first) authentication until it ends: disconnect
// signal (either side), a new connection from its endpoint, idle timeout, Stop (which sends every
// client the disconnect signal, so that clients start again at once).
// Counters are raised before the datagram they count is sent, so a client that has received an
// answer can rely on the count. Session state is guarded by one mutex; counters are atomic; the
// event log, the packet handler and device writes run without that mutex held, from the I/O
// thread or from the thread calling Send*. Event lines carry no control characters from peers,
// and those any datagram can cause are limited per second.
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
#include "server/ControlPath.h"
#include "server/DataPath.h"
#include "server/EventText.h"
#include "server/Outcome.h"
#include "server/PacketDevice.h"
#include "server/ServerConfig.h"
#include "server/ServerCounters.h"
#include "server/SessionSnapshot.h"
#include "server/SessionTable.h"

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
  ServerCounters Counters() const noexcept;

  void SetDirectSilent(bool silent) noexcept { directSilent_.store(silent); }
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

  // Sends the client a DisconnectSignal and ends its session; false when there is none.
  bool SendDisconnect(const linuxnet::Endpoint& client);
  // Seals an IP packet to an authenticated client; false when there is none.
  bool SendData(const linuxnet::Endpoint& client, Vellicor::ByteView ipPacket);
  // Sends a keep-alive now (besides the timer's); false when the client is not authenticated.
  bool SendKeepAlive(const linuxnet::Endpoint& client);

 private:
  void BindAndRun(const linuxnet::Endpoint& listen);
  void AnnounceStart(const linuxnet::Endpoint& listen);
  void Run();
  void HandleBatch(Via via, std::span<const linuxnet::ReceivedDatagram> datagrams, Outcome& out);
  void HandleDatagram(Via via, const linuxnet::Endpoint& from, Vellicor::ByteView datagram, SteadyClock::time_point now,
                      Outcome& out);
  std::optional<DirectOffer> Offer() const;
  void RunDeviceReader(const std::shared_ptr<PacketDevice>& device);
  void ForwardToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes, Outcome& out);
  void OpenPacketDevice();
  // Sends every client the disconnect signal and ends the sessions (mutex_ held).
  void DisconnectAll(Outcome& out);
  const linuxnet::UdpSocket& SocketFor(Via via) const { return via == Via::Main ? main_ : direct_; }
  // Sends the datagrams the outcome queued, main socket first.
  void SendQueued(Outcome& out) const noexcept;
  // Copies the packet device and packet handler that the outcome's deliveries need (mutex_ held).
  void TakeTargets(Outcome& out) const;
  void Finish(Outcome& out);
  void WriteEvents(Outcome& out);
  void Wake() noexcept;

  ServerConfig config_;
  Vellicor::Bytes key_;
  EventLog log_;
  LogLimiter perDatagramLines_;
  PacketHandler packetHandler_;  // guarded by mutex_ (copied out before a call)

  linuxnet::UdpSocket main_;
  linuxnet::UdpSocket direct_;
  int wakeFd_ = -1;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::uint16_t> directPort_{0};
  std::atomic<bool> directSilent_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Forwarding: guarded by mutex_; set before Start, released by Stop after the threads ended.
  // Users copy the pointer under the lock; the device itself takes its reader and writers at once
  // (PacketDevice's contract).
  std::shared_ptr<PacketDevice> device_;
  std::thread deviceThread_;

  // Guards the session table and both paths' state; the counters are atomic.
  mutable std::mutex mutex_;
  CounterSet counters_;
  SessionTable sessions_;
  ControlPath control_;
  DataPath data_;
};

}  // namespace halvoro::server
