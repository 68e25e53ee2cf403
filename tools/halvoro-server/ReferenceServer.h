#pragma once
// The reference server of the tunnel protocol, embeddable in tests and the demo.
//
// Flow: one I/O thread polls the main socket, the optional direct socket and a wake-up event.
//   Registration  -> session for the client endpoint, answer naming the direct endpoint (if any)
//   AuthRequest   -> open with the key derived from the password; AuthResponse from the socket the
//                    request came to (the session then lives on that socket); failures are dropped
//                    and logged
//   Data          -> reassemble, open, count; in echo mode ICMP echo requests are answered
//   KeepAlive     -> the client's echo of a keep-alive, compared with the one sent
//   Disconnect    -> the session ends
// Timers on the same thread send keep-alives and forget clients that went quiet.
// Counters are raised before the datagram they count is sent, so a client that has received an
// answer can rely on the count. Session state is guarded by one mutex; counters are atomic; the
// event log and the packet handler are called without that mutex held, from the I/O thread or
// from the thread calling Send*.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/Reassembly.h"
#include "tools/halvoro-server/Endpoint.h"
#include "tools/halvoro-server/ServerConfig.h"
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
  void Start();
  // Stops the thread and closes the sockets; idempotent.
  void Stop();

  std::uint16_t Port() const noexcept { return port_.load(); }
  std::optional<std::uint16_t> DirectPort() const noexcept;
  const std::string& ListenAddress() const noexcept { return config_.listenAddress; }
  ServerCounters Counters() const noexcept;

  void SetDirectSilent(bool silent) noexcept { directSilent_.store(silent); }
  void SetPacketHandler(PacketHandler handler);

  std::vector<Endpoint> AuthenticatedClients() const;
  bool IsAuthenticated(const Endpoint& client) const;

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
  struct Outcome;  // what a handler leaves to do after the lock is released

  void BindAndRun(const Endpoint& listen);
  void AnnounceStart(const Endpoint& listen);
  void Run();
  void HandleDatagram(Via via, const Endpoint& from, Vellicor::ByteView datagram);
  void HandleRegistration(Via via, const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleAuthRequest(Via via, const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleData(const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleKeepAliveEcho(const Endpoint& from, Vellicor::ByteView datagram, Outcome& out);
  void HandleDisconnect(const Endpoint& from, Outcome& out);
  void RunTimers(Outcome& out);
  std::chrono::milliseconds TimeUntilNextTimer();
  Session* FindOrCreateSession(const Endpoint& from, Outcome& out);
  Session* AuthenticatedSession(const Endpoint& from);
  void SendSealed(Session& session, const Endpoint& to, Vellicor::ByteView ipPacket);
  void SendKeepAliveLocked(Session& session, const Endpoint& to, Outcome& out);
  const UdpSocket& SocketFor(Via via) const { return via == Via::Main ? main_ : direct_; }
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

  mutable std::mutex mutex_;
  std::map<Endpoint, std::unique_ptr<Session>> sessions_;
  std::unique_ptr<Counters_> counters_;
};

}  // namespace halvoro::server
