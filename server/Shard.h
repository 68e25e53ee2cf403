#pragma once
// One shard of the reference server: a socket of its own on each of the server's ports (one
// member of a SO_REUSEPORT group per port, which the kernel steers by client endpoint, see
// linuxnet/ReusePortSteering.h), an I/O thread, a session lock, sessions, control and data
// paths. Shards share only what ShardShared holds and the client pool (ClientPool.h, locked):
// the settings, the key, the memory of accepted nonces (locked), the count
// of authenticated sessions (atomic), the event log (its limiter locked), and the packet handler
// and device (under their own lock).
//
// Flow of the I/O thread: poll(main, direct, wake) -> recvmmsg batches (at most kReadsPerWake
// datagrams per socket and wake-up) -> each batch under one hold of the session lock: every
// datagram by its code to the control or the data path, the answers sent (sendmmsg) before the
// lock is released -> events, packet handler calls and device writes without it. The data
// datagrams' sealed packets are collected in arrival order and opened together (on the shared
// workers when there are enough of them) before the next datagram of another kind and at the
// batch's end, then counted, translated and queued in that order (DataPath::OpenPending). The timers
// (keep-alives, idle, pending and confirmed ends) run in one sweep at most every kTimerSweep, not
// after every batch, so a batch costs the same however many sessions the shard holds.
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "platform/foundation/ParallelBatch.h"
#include "server/AcceptedNonces.h"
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

// What the shards of one server share.
struct ShardShared {
  using EventLog = std::function<void(const std::string& line)>;

  ShardShared(const ServerConfig& config, Vellicor::ByteView key, EventLog log)
      : config(config),
        key(key),
        nonces(config.acceptedNonceMemory),
        log(std::move(log)),
        perDatagramLines(config.perDatagramLinesPerSecond),
        directSilent(config.silentDirect),
        workers(config.parallelWorkers.value_or(platform::ParallelBatch::DefaultWorkers())) {}

  const ServerConfig& config;
  Vellicor::ByteView key;
  AcceptedNonces nonces;
  std::atomic<std::size_t> authenticated{0};  // sessions of all shards, against maxSessions
  EventLog log;
  LogLimiter perDatagramLines;
  std::atomic<bool> directSilent;
  std::atomic<std::uint16_t> directPort{0};  // 0: no direct endpoint

  // Where opened packets go; copied under the lock before a call.
  mutable std::mutex targetsMutex;
  PacketHandler packetHandler;
  std::shared_ptr<PacketDevice> device;
  std::atomic<bool> deliverAll{false};  // a packet handler is set: it gets every opened packet

  // Open a shard's batch, or seal a device reader's, beside the thread that handles it.
  platform::ParallelBatch workers;
};

class Shard {
 public:
  // The timers' sweep runs at most this often.
  static constexpr std::chrono::milliseconds kTimerSweep{20};

  // `config`: the shard's settings (the server's, its totals divided among the shards); `index`:
  // its place among the shards (as the kernel counts them).
  Shard(ShardShared& shared, std::size_t index, ServerConfig config, SessionLimits limits);
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // Before the thread starts.
  void SetPool(ClientPool* pool);
  void SetLocalAddresses(std::vector<std::uint32_t> addresses);

  // Binds this shard's sockets (std::system_error on failure; nothing stays bound then).
  void Bind(const linuxnet::Endpoint& main, std::optional<linuxnet::Endpoint> direct, bool reusePort);
  const linuxnet::UdpSocket& MainSocket() const noexcept { return main_; }
  const linuxnet::UdpSocket& DirectSocket() const noexcept { return direct_; }
  void StartThread();
  // Ends the I/O thread, then sends every client the disconnect signal (sockets still open).
  void StopThread();
  // Closes the sockets and forgets every session and the pool.
  void Close();

  // The calls of ReferenceServer for the sessions of this shard; false / nothing when the client
  // has no session here.
  void Receive(const linuxnet::Endpoint& from, Vellicor::ByteView datagram, bool viaDirect);
  void ReceiveBatch(std::span<const linuxnet::ReceivedDatagram> datagrams, bool viaDirect);
  bool SendDisconnect(const linuxnet::Endpoint& client);
  bool SendData(const linuxnet::Endpoint& client, Vellicor::ByteView ipPacket);
  bool SendKeepAlive(const linuxnet::Endpoint& client);
  std::optional<std::optional<std::uint32_t>> ClientAddress(const linuxnet::Endpoint& client) const;
  std::optional<bool> IsAuthenticated(const linuxnet::Endpoint& client) const;
  void AddAuthenticatedClients(std::vector<linuxnet::Endpoint>& clients) const;
  // At most `limit` sessions after `after`, in endpoint order.
  void AddSessions(std::optional<linuxnet::Endpoint> after, std::size_t limit, SteadyClock::time_point now,
                   std::vector<SessionSnapshot>& into) const;
  std::size_t SessionCount() const;
  std::size_t UnfinishedPacketBytes() const;

  // Network -> clients, for the device reader: the routes of this shard (route.shard) are looked
  // up under its lock.
  void LookUpClients(std::vector<ForwardRoute>& routes);
  DataPath& Data() noexcept { return data_; }  // its lock-free steps (translate, seal)

  // This shard's counters (the server's are the sum of every shard's).
  const CounterSet& Counters() const noexcept { return counters_; }
  // Sends the datagrams the outcome queued (main socket first) and clears them.
  void SendQueued(Outcome& out) const noexcept { SendMany(out.toMain, out.toDirect); }
  // Sends and clears the two batches, through the main and the direct socket.
  void SendMany(linuxnet::SendBatch& main, linuxnet::SendBatch& direct) const noexcept;
  // Writes the outcome's device packets, events and deliveries (no session lock held).
  void Finish(Outcome& out);

 private:
  void Run();
  void HandleBatch(Via via, std::span<const linuxnet::ReceivedDatagram> datagrams, Outcome& out);
  void HandleDatagram(Via via, const linuxnet::Endpoint& from, Vellicor::ByteView datagram, SteadyClock::time_point now,
                      Outcome& out);
  std::optional<DirectOffer> Offer() const;
  void DisconnectAll(Outcome& out);  // mutex_ held
  void TakeTargets(Outcome& out) const;
  void WriteEvents(Outcome& out);
  // Gives memory back to the system once many sessions have gone since the last time.
  void ReturnMemoryAfterSweep();
  void Wake() noexcept;
  const linuxnet::UdpSocket& SocketFor(Via via) const { return via == Via::Main ? main_ : direct_; }

  ShardShared& shared_;
  const std::size_t index_;
  const ServerConfig config_;

  linuxnet::UdpSocket main_;
  linuxnet::UdpSocket direct_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  CounterSet counters_;  // atomic; a cache line of its own (see CounterSet)
  // Guards the session table and both paths' state.
  mutable std::mutex mutex_;
  SessionTable sessions_;
  ControlPath control_;
  DataPath data_;
  std::size_t sessionsAtLastTrim_ = 0;  // the I/O thread's own
};

}  // namespace halvoro::server
