#include "server/Shard.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Vellicor/protocol/PacketCode.h"
#include "server/LocalAddresses.h"

namespace halvoro::server {

using Vellicor::Bytes;
using Vellicor::ByteView;
using Vellicor::PacketCode;

namespace {

// Datagrams read from one socket per wake-up at most, so that one busy socket cannot starve the
// other or the timers.
constexpr std::size_t kReadsPerWake = 256;

// How often a forwarding shard reads this machine's addresses again (they may change).
constexpr std::chrono::seconds kLocalAddressRefresh{5};

// Memory goes back to the system once this many sessions (and at least half) have gone since the
// last time: a flood of registrations or a crowd of clients that left should not keep the
// process at its peak size.
constexpr std::size_t kTrimAfterSessionsGone = 1024;

SessionSnapshot Snapshot(const linuxnet::Endpoint& endpoint, const Session& session, SteadyClock::time_point now) {
  SessionSnapshot s;
  s.client = endpoint;
  s.authenticated = session.authenticated;
  if (session.authenticated) s.path = session.via == Via::Direct || !session.registered ? "Direct" : "Relay";
  s.poolAddress = session.poolAddress;
  s.packetsIn = session.packetsIn;
  s.packetsOut = session.packetsOut;
  s.bytesIn = session.bytesIn;
  s.bytesOut = session.bytesOut;
  s.sinceHeard = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.lastHeard);
  return s;
}

}  // namespace

Shard::Shard(ShardShared& shared, std::size_t index, ServerConfig config, SessionLimits limits)
    : shared_(shared),
      index_(index),
      config_(std::move(config)),
      sessions_(limits),
      control_(config_, shared.key, sessions_, counters_, shared.nonces),
      data_(config_, shared.key, sessions_, counters_, control_, shared.workers) {}

Shard::~Shard() {
  StopThread();
  Close();
}

void Shard::SetPool(ClientPool* pool) {
  std::lock_guard lock(mutex_);
  sessions_.SetPool(pool, index_);
}

void Shard::SetLocalAddresses(std::vector<std::uint32_t> addresses) {
  std::lock_guard lock(mutex_);
  data_.SetLocalAddresses(std::move(addresses));
}

void Shard::Bind(const linuxnet::Endpoint& main, std::optional<linuxnet::Endpoint> direct, bool reusePort) {
  linuxnet::UdpSocket mainSocket = linuxnet::UdpSocket::Bind(main, reusePort);
  linuxnet::UdpSocket directSocket;
  if (direct) directSocket = linuxnet::UdpSocket::Bind(*direct, reusePort);
  // Runs of one client's datagrams arrive as one message (cut apart by ReceiveBatch); a kernel
  // without it delivers them one by one.
  linuxnet::EnableReceiveCoalescing(mainSocket.fd());
  if (directSocket.IsOpen()) linuxnet::EnableReceiveCoalescing(directSocket.fd());
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::lock_guard lock(mutex_);
  main_ = std::move(mainSocket);
  direct_ = std::move(directSocket);
  wakeFd_ = wake;
}

void Shard::StartThread() {
  stopping_.store(false);
  thread_ = std::thread([this] { Run(); });
}

void Shard::StopThread() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  Wake();
  thread_.join();
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    DisconnectAll(out);
    SendQueued(out);
  }
  Finish(out);
}

void Shard::Close() {
  std::lock_guard lock(mutex_);
  main_.Close();
  direct_.Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  sessions_.Clear();
  sessions_.SetPool(nullptr);
}

std::optional<std::optional<std::uint32_t>> Shard::ClientAddress(const linuxnet::Endpoint& client) const {
  std::lock_guard lock(mutex_);
  const Session* session = sessions_.Find(client);
  if (session == nullptr) return std::nullopt;
  return session->poolAddress;
}

std::optional<bool> Shard::IsAuthenticated(const linuxnet::Endpoint& client) const {
  std::lock_guard lock(mutex_);
  const Session* session = sessions_.Find(client);
  if (session == nullptr) return std::nullopt;
  return session->authenticated;
}

void Shard::AddAuthenticatedClients(std::vector<linuxnet::Endpoint>& clients) const {
  std::lock_guard lock(mutex_);
  for (const auto& [endpoint, session] : sessions_.Sessions()) {
    if (session->authenticated) clients.push_back(endpoint);
  }
}

void Shard::AddSessions(std::optional<linuxnet::Endpoint> after, std::size_t limit, SteadyClock::time_point now,
                        std::vector<SessionSnapshot>& into) const {
  std::lock_guard lock(mutex_);
  const auto& map = sessions_.Sessions();
  std::size_t added = 0;
  for (auto it = after ? map.upper_bound(*after) : map.begin(); it != map.end() && added < limit; ++it, ++added) {
    into.push_back(Snapshot(it->first, *it->second, now));
  }
}

std::size_t Shard::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.Size();
}

std::size_t Shard::UnfinishedPacketBytes() const {
  std::lock_guard lock(mutex_);
  return sessions_.ReassemblyBytes();
}

bool Shard::SendDisconnect(const linuxnet::Endpoint& client) {
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.Sessions().find(client);
    if (it == sessions_.Sessions().end() || !main_.IsOpen()) return false;
    control_.SendDisconnect(it, out);
    SendQueued(out);
    out.Event("disconnect signal sent to " + client.ToString() + "; session closed");
  }
  Finish(out);
  return true;
}

bool Shard::SendData(const linuxnet::Endpoint& client, ByteView ipPacket) {
  Outcome out;
  std::lock_guard lock(mutex_);
  Session* session = sessions_.Find(client);
  if (session == nullptr || !session->authenticated || !main_.IsOpen()) return false;
  data_.SendSealed(*session, client, ipPacket, out);
  SendQueued(out);
  return true;
}

bool Shard::SendKeepAlive(const linuxnet::Endpoint& client) {
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    Session* session = sessions_.Find(client);
    if (session == nullptr || !session->authenticated || !main_.IsOpen()) return false;
    control_.SendKeepAlive(*session, client, out);
    SendQueued(out);
  }
  Finish(out);
  return true;
}

void Shard::Receive(const linuxnet::Endpoint& from, ByteView datagram, bool viaDirect) {
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    HandleDatagram(viaDirect ? Via::Direct : Via::Main, from, datagram, SteadyClock::now(), out);
    data_.OpenPending(out);
    SendQueued(out);
  }
  Finish(out);
}

void Shard::ReceiveBatch(std::span<const linuxnet::ReceivedDatagram> datagrams, bool viaDirect) {
  Outcome out;
  HandleBatch(viaDirect ? Via::Direct : Via::Main, datagrams, out);
}

void Shard::LookUpClients(std::vector<ForwardRoute>& routes) {
  std::lock_guard lock(mutex_);
  data_.LookUpClients(routes, main_.IsOpen(), index_);
}

// --- I/O thread -------------------------------------------------------------------------------

void Shard::Run() {
  linuxnet::ReceiveBatch batch;  // one for both sockets: they are read one after the other
  Outcome out;
  auto nextSweep = SteadyClock::now();  // the timers run once at the start
  auto nextAddressRefresh = nextSweep + kLocalAddressRefresh;
  auto lastReceived = nextSweep;
  while (!stopping_.load()) {
    const auto wait = std::max(SteadyClock::duration::zero(), nextSweep - SteadyClock::now());
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {main_.fd(), POLLIN, 0}, {direct_.fd(), POLLIN, 0}};
    const nfds_t count = direct_.IsOpen() ? 3 : 2;
    const int ready = poll(fds, count, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      std::uint64_t value = 0;
      [[maybe_unused]] const ssize_t drained = read(wakeFd_, &value, sizeof value);
    }
    if (stopping_.load()) break;
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const Via via = i == 1 ? Via::Main : Via::Direct;
      for (std::size_t taken = 0; taken < kReadsPerWake;) {
        const std::size_t n = SocketFor(via).ReceiveMany(batch);
        if (n == 0) break;
        taken += n;
        lastReceived = SteadyClock::now();
        HandleBatch(via, batch.datagrams(), out);
        // A short read emptied the queue; poll reports what arrives meanwhile.
        if (n < batch.capacity()) break;
      }
    }
    const auto now = SteadyClock::now();
    if (now < nextSweep) continue;
    std::vector<std::uint32_t> localAddresses;
    const bool refresh = !config_.clientPool.empty() && now >= nextAddressRefresh;
    if (refresh) {
      localAddresses = ReadLocalIpv4Addresses();
      nextAddressRefresh = now + kLocalAddressRefresh;
    }
    {
      std::lock_guard lock(mutex_);
      if (refresh) data_.SetLocalAddresses(std::move(localAddresses));
      nextSweep = now + std::max<SteadyClock::duration>(control_.RunTimers(now, out), kTimerSweep);
      SendQueued(out);
    }
    Finish(out);
    out.Clear();
    ReturnMemoryAfterSweep();
    // Coalesced runs fill whole slots of the batch: an idle shard gives those pages back.
    if (batch.HoldsPages() && now - lastReceived >= linuxnet::ReceiveBatch::kIdleRelease) batch.ReleaseStorage();
  }
}

// One read's datagrams, in arrival order, under one hold of the mutex. Their answers go out before
// it is released, as each answer did when it was sent at once: a session's answers and keep-alives
// never follow a disconnect signal that another thread sends it.
void Shard::HandleBatch(Via via, std::span<const linuxnet::ReceivedDatagram> datagrams, Outcome& out) {
  {
    const auto now = SteadyClock::now();
    std::lock_guard lock(mutex_);
    for (const linuxnet::ReceivedDatagram& datagram : datagrams) HandleDatagram(via, datagram.from, datagram.bytes, now, out);
    data_.OpenPending(out);
    SendQueued(out);
    TakeTargets(out);
  }
  Finish(out);
  out.Clear();
}

// mutex_ held. A data datagram's packet may be left to open with the batch's others
// (DataPath::OpenPending); they are opened before a datagram of any other kind is handled, which
// may change the sessions, so everything still happens in arrival order.
void Shard::HandleDatagram(Via via, const linuxnet::Endpoint& from, ByteView datagram, SteadyClock::time_point now,
                           Outcome& out) {
  if (via == Via::Direct && shared_.directSilent.load()) {
    counters_.direct_ignored++;
    out.PerDatagram("direct endpoint silent: ignored " + std::to_string(datagram.size()) + " bytes from " +
                    from.ToString());
    return;
  }
  try {
    const PacketCode code = Vellicor::ParsePacketCode(datagram);
    if (code != PacketCode::Data) data_.OpenPending(out);
    switch (code) {
      case PacketCode::Registration:
        control_.HandleRegistration(via, from, datagram, Offer(), now, out);
        break;
      case PacketCode::AuthRequest:
        control_.HandleAuthRequest(via, from, datagram, now, out);
        break;
      case PacketCode::Data:
        data_.HandleData(via, from, datagram, shared_.deliverAll.load(std::memory_order_relaxed), now, out);
        break;
      case PacketCode::KeepAlive:
        control_.HandleKeepAliveEcho(from, datagram, now, out);
        break;
      case PacketCode::DisconnectSignal:
        control_.HandleDisconnect(from, now, out);
        break;
      case PacketCode::AuthResponse:
        counters_.dropped++;
        out.PerDatagram("dropped unexpected AuthResponse from " + from.ToString());
        break;
    }
  } catch (const std::exception& e) {
    counters_.dropped++;
    out.PerDatagram("dropped datagram from " + from.ToString() + ": " + e.what());
  }
}

std::optional<DirectOffer> Shard::Offer() const {
  const std::uint16_t port = shared_.directPort.load();
  if (port == 0) return std::nullopt;
  return DirectOffer{config_.directAddress.empty() ? config_.listenAddress : config_.directAddress, port};
}

void Shard::DisconnectAll(Outcome& out) {
  std::size_t signalled = 0;
  auto& map = sessions_.Sessions();
  for (auto it = map.begin(); it != map.end();) {
    auto next = std::next(it);
    if (it->second->authenticated && main_.IsOpen()) {
      control_.SendDisconnect(it, out);
      ++signalled;
    }
    it = next;
  }
  if (signalled > 0) out.Event("disconnect signal sent to " + std::to_string(signalled) + " client(s)");
}

void Shard::ReturnMemoryAfterSweep() {
  std::size_t now = 0;
  {
    std::lock_guard lock(mutex_);
    now = sessions_.Size();
  }
  if (now > sessionsAtLastTrim_) {
    sessionsAtLastTrim_ = now;  // the peak since the last trim
    return;
  }
  const std::size_t gone = sessionsAtLastTrim_ - now;
  if (gone < kTrimAfterSessionsGone || gone * 2 < sessionsAtLastTrim_) return;
  malloc_trim(0);
  sessionsAtLastTrim_ = now;
}

void Shard::SendMany(linuxnet::SendBatch& main, linuxnet::SendBatch& direct) const noexcept {
  if (!main.empty()) main_.SendMany(main);
  if (!direct.empty()) direct_.SendMany(direct);
  main.Clear();
  direct.Clear();
}

void Shard::TakeTargets(Outcome& out) const {
  if (out.toDevice.empty() && out.delivered.empty()) return;
  std::lock_guard lock(shared_.targetsMutex);
  if (!out.toDevice.empty()) out.device = shared_.device;
  if (!out.delivered.empty()) out.handler = shared_.packetHandler;
  out.targetsTaken = true;
}

void Shard::Finish(Outcome& out) {
  if (!out.targetsTaken) TakeTargets(out);
  for (const Bytes& packet : out.toDevice) {
    if (!out.device || !out.device->WriteFrom(index_, packet)) counters_.forward_device_refused++;
  }
  // The device may hold packets back to write a burst at once.
  if (out.device && !out.toDevice.empty() && !out.device->FlushFrom(index_)) counters_.forward_device_refused++;
  WriteEvents(out);
  if (out.handler) {
    for (const auto& [client, packet] : out.delivered) out.handler(client, packet);
  }
}

void Shard::WriteEvents(Outcome& out) {
  if (!shared_.log) return;
  const auto now = SteadyClock::now();
  const auto suppressedLine = [](std::uint64_t count) {
    return std::to_string(count) + " further event line(s) of single datagrams were left out in the last second";
  };
  for (const Outcome::EventLine& line : out.events) {
    if (!line.perDatagram) {
      shared_.log(EscapeForLog(line.text));
      continue;
    }
    const LogLimiter::Verdict verdict = shared_.perDatagramLines.Admit(now);
    if (verdict.suppressedBefore > 0) shared_.log(suppressedLine(verdict.suppressedBefore));
    if (verdict.pass) {
      shared_.log(EscapeForLog(line.text));
    } else {
      counters_.log_lines_suppressed++;
    }
  }
  if (const auto suppressed = shared_.perDatagramLines.TakeSuppressed(now)) shared_.log(suppressedLine(*suppressed));
}

void Shard::Wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

}  // namespace halvoro::server
