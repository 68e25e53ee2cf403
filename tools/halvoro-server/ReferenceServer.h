#pragma once
// The reference server of the tunnel protocol, embeddable in tests and the demo.
//
// Flow: one I/O thread polls the main socket, the optional direct socket and a wake-up event.
// A ready socket is read in batches (recvmmsg, ReceiveBatch::kDefaultCapacity per call, at most
// kReadsPerWake per wake-up so one busy socket cannot starve the other or the timers); a batch is
// handled in arrival order under one hold of the session mutex, its answers go out together
// (sendmmsg) before the mutex is released, and its events, packet handler calls and device writes
// follow without it:
//   Registration  -> session for the client endpoint, answer naming the direct endpoint (if any)
//   AuthRequest   -> open with the key derived from the password; AuthResponse from the socket the
//                    request came to (the session then lives on that socket); failures are dropped
//                    and logged
//   Data          -> reassemble, open, count; in echo mode ICMP echo requests are answered; when
//                    forwarding, the source becomes the session's pool address and the packet
//                    goes to the packet device
//   KeepAlive     -> the client's echo of a keep-alive, compared with the one sent
//   Disconnect    -> the session ends
// Timers on the same thread send keep-alives and forget clients that went quiet.
// Forwarding adds a device reader thread: packet device -> session of the destination pool
// address -> destination becomes the client's inner address -> sealed to the client; the sessions
// of one device read are looked up under one hold of the mutex, and its datagrams go out together.
// A session holds its pool address from its (first) authentication until it ends: disconnect
// signal (either side), a new registration from its endpoint, idle timeout, Stop.
// Counters are raised before the datagram they count is sent, so a client that has received an
// answer can rely on the count. Session state (sessions, pool) is guarded by one mutex; counters
// are atomic; the event log, the packet handler and device writes run without that mutex held,
// from the I/O thread or from the thread calling Send*. Sends go to non-blocking sockets, under the
// mutex except the device reader's (Stop joins it before it closes the sockets).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/Reassembly.h"
#include "tools/halvoro-server/AddressPool.h"
#include "tools/halvoro-server/Endpoint.h"
#include "tools/halvoro-server/PacketDevice.h"
#include "tools/halvoro-server/ServerConfig.h"
#include "tools/halvoro-server/SessionSnapshot.h"
#include "tools/halvoro-server/UdpSocket.h"

namespace halvoro::server {

class ReferenceServer {
 public:
  // One line per event (registration, authentication, keep-alive, disconnect, drop, ...). Never
  // carries the password or the key. May be called from several threads.
  using EventLog = std::function<void(const std::string& line)>;
  // Every IP packet opened from a client.
  using PacketHandler = std::function<void(const Endpoint& client, Vellicor::ByteView ipPacket)>;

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
  std::optional<std::uint32_t> ClientAddress(const Endpoint& client) const;

  std::uint16_t Port() const noexcept { return port_.load(); }
  std::optional<std::uint16_t> DirectPort() const noexcept;
  const std::string& ListenAddress() const noexcept { return config_.listenAddress; }
  ServerCounters Counters() const noexcept;

  void SetDirectSilent(bool silent) noexcept { directSilent_.store(silent); }
  void SetPacketHandler(PacketHandler handler);

  std::vector<Endpoint> AuthenticatedClients() const;
  bool IsAuthenticated(const Endpoint& client) const;
  // Every session as it stands, copied under the session lock (never blocks the I/O thread for
  // longer than the copy).
  std::vector<SessionSnapshot> Sessions() const;

  // Handles one datagram from `from` as if it had come to the main socket (or to the direct one),
  // on the calling thread; the I/O thread calls the same handler. Lets tests and the fuzz target
  // feed datagrams without sockets: before Start the sockets are closed and answers are dropped.
  void Receive(const Endpoint& from, Vellicor::ByteView datagram, bool viaDirect = false);

  // Sends the client a DisconnectSignal and ends its session; false when there is none.
  bool SendDisconnect(const Endpoint& client);
  // Seals an IP packet to an authenticated client; false when there is none.
  bool SendData(const Endpoint& client, Vellicor::ByteView ipPacket);
  // Sends a keep-alive now (besides the timer's); false when the client is not authenticated.
  bool SendKeepAlive(const Endpoint& client);

 private:
  using SteadyClock = std::chrono::steady_clock;
  enum class Via { Main, Direct };
  struct Session;
  struct Counters_;
  struct Outcome;       // what a handler leaves to do after the lock is released
  struct ForwardRoute;  // where one packet from the device goes

  void BindAndRun(const Endpoint& listen);
  void AnnounceStart(const Endpoint& listen);
  void Run();
  void HandleBatch(Via via, std::span<const ReceivedDatagram> datagrams, Outcome& out);
  void HandleDatagram(Via via, const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleRegistration(Via via, const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleAuthRequest(Via via, const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleData(const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleKeepAliveEcho(const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleDisconnect(const Endpoint& from, Outcome& out);
  bool AssignPoolAddress(Session& session, const Endpoint& from, Outcome& out);
  void ForwardToNetwork(const Session& session, Vellicor::Bytes& packet, Outcome& out);
  void RunDeviceReader(const std::shared_ptr<PacketDevice>& device);
  void ForwardToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes, Outcome& out);
  void CountForwardDrop(int verdict);
  void OpenPacketDevice();
  // Returns how long the I/O thread may wait for the next timer.
  std::chrono::milliseconds RunTimers(Outcome& out);
  Session* FindOrCreateSession(const Endpoint& from, Outcome& out);
  // Ends a session: its pool address goes back to the pool.
  std::map<Endpoint, std::unique_ptr<Session>>::iterator EraseSession(
      std::map<Endpoint, std::unique_ptr<Session>>::iterator it);
  bool EraseSession(const Endpoint& from);
  Session* AuthenticatedSession(const Endpoint& from);
  void SendSealed(Session& session, const Endpoint& to, Vellicor::ByteView ipPacket, Outcome& out);
  void SendKeepAliveLocked(Session& session, const Endpoint& to, Outcome& out);
  const UdpSocket& SocketFor(Via via) const { return via == Via::Main ? main_ : direct_; }
  // Sends the datagrams the outcome queued, main socket first.
  void SendQueued(Outcome& out) const noexcept;
  // Copies the packet device and packet handler that the outcome's deliveries need (mutex_ held).
  void TakeTargets(Outcome& out) const;
  void Finish(Outcome& out);
  void Wake() noexcept;

  ServerConfig config_;
  Vellicor::Bytes key_;
  EventLog log_;
  PacketHandler packetHandler_;  // guarded by mutex_ (copied out before a call)

  UdpSocket main_;
  UdpSocket direct_;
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

  mutable std::mutex mutex_;
  std::map<Endpoint, std::unique_ptr<Session>> sessions_;
  std::optional<AddressPool> pool_;                // forwarding only
  std::map<std::uint32_t, Endpoint> poolHolders_;  // pool address -> the session's endpoint
  std::unique_ptr<Counters_> counters_;
};

}  // namespace halvoro::server
