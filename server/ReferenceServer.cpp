#include "server/ReferenceServer.h"

#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/PacketCode.h"
#include "server/LocalAddresses.h"
#include "server/ServerMessages.h"
#include "server/ServerTunDevice.h"

namespace halvoro::server {

using Vellicor::Bytes;
using Vellicor::ByteView;
using Vellicor::PacketCode;

namespace {

// Packets read from the packet device per batch, and how long one read waits (Stop wakes it).
constexpr std::size_t kDeviceBatch = 64;
constexpr std::chrono::milliseconds kDeviceWait{1000};

// Datagrams read from one socket per wake-up at most, so that one busy socket cannot starve the
// other or the timers.
constexpr std::size_t kReadsPerWake = 256;

// How often the forwarding server reads this machine's addresses again (they may change).
constexpr std::chrono::seconds kLocalAddressRefresh{5};

SessionLimits LimitsOf(const ServerConfig& config) {
  SessionLimits limits;
  limits.maxAuthenticated = std::max<std::size_t>(config.maxSessions, 1);
  limits.maxPending = std::max<std::size_t>(config.maxPendingSessions, 1);
  limits.perSource = std::max<std::size_t>(config.maxSessionsPerSource, 1);
  limits.pendingLifetime = config.pendingTimeout;
  limits.reassembly.maxStoredBytes = config.sessionReassemblyBytes;
  return limits;
}

}  // namespace

ReferenceServer::ReferenceServer(ServerConfig config, EventLog log)
    : config_(std::move(config)),
      key_(Vellicor::DeriveTunnelKeyFromUtf8(config_.password)),
      log_(std::move(log)),
      perDatagramLines_(config_.perDatagramLinesPerSecond),
      directSilent_(config_.silentDirect),
      sessions_(LimitsOf(config_)),
      control_(config_, key_, sessions_, counters_),
      data_(config_, key_, sessions_, counters_, control_) {
  sodium_memzero(config_.password.data(), config_.password.size());
  config_.password.clear();
}

ReferenceServer::~ReferenceServer() {
  Stop();
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
}

void ReferenceServer::Start() {
  if (thread_.joinable()) return;
  const linuxnet::Endpoint listen = linuxnet::Endpoint::Parse(config_.listenAddress, config_.port);
  if (config_.directPort && config_.directAddress.empty() && listen.address == 0) {
    throw std::invalid_argument("a direct endpoint on 0.0.0.0 needs the address to offer (directAddress)");
  }
  {
    std::lock_guard lock(mutex_);
    OpenPacketDevice();
    try {
      BindAndRun(listen);
    } catch (...) {
      device_.reset();
      sessions_.SetPool(std::nullopt);
      throw;
    }
  }
  AnnounceStart(listen);
}

void ReferenceServer::OpenPacketDevice() {
  if (config_.clientPool.empty()) {
    if (!config_.tunName.empty()) throw std::invalid_argument("forwarding through a TUN device needs a client pool");
    device_.reset();
    sessions_.SetPool(std::nullopt);
    return;
  }
  if (config_.echo) throw std::invalid_argument("echo mode and forwarding exclude each other");
  AddressPool pool(ParseIpv4Prefix(config_.clientPool));
  if (!device_) {
    if (config_.tunName.empty()) throw std::invalid_argument("forwarding needs a TUN device name");
    device_ = OpenServerTunDevice(config_.tunName, pool);
  }
  sessions_.SetPool(std::move(pool));
  data_.SetLocalAddresses(ReadLocalIpv4Addresses());
}

void ReferenceServer::SetPacketDevice(std::unique_ptr<PacketDevice> device) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) throw std::logic_error("the packet device is set before Start");
  device_ = std::move(device);
}

std::optional<std::uint32_t> ReferenceServer::ClientAddress(const linuxnet::Endpoint& client) const {
  std::lock_guard lock(mutex_);
  const Session* session = sessions_.Find(client);
  if (session == nullptr) return std::nullopt;
  return session->poolAddress;
}

void ReferenceServer::BindAndRun(const linuxnet::Endpoint& listen) {
  main_ = linuxnet::UdpSocket::Bind(listen);
  port_.store(main_.LocalEndpoint().port);
  if (config_.directPort) {
    try {
      direct_ = linuxnet::UdpSocket::Bind(linuxnet::Endpoint{listen.address, *config_.directPort});
    } catch (...) {
      main_.Close();
      port_.store(0);
      throw;
    }
    directPort_.store(direct_.LocalEndpoint().port);
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int error = errno;
    main_.Close();
    direct_.Close();
    port_.store(0);
    directPort_.store(0);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  stopping_.store(false);
  thread_ = std::thread([this] { Run(); });
  if (device_) deviceThread_ = std::thread([this, device = device_] { RunDeviceReader(device); });
}

void ReferenceServer::AnnounceStart(const linuxnet::Endpoint& listen) {
  std::string line = "listening on " + listen.AddressText() + ":" + std::to_string(Port());
  if (const auto direct = DirectPort()) {
    line += ", direct endpoint on port " + std::to_string(*direct);
    if (directSilent_.load()) line += " (silent)";
  }
  if (!config_.clientPool.empty()) {
    std::lock_guard lock(mutex_);
    const AddressPool& pool = *sessions_.Pool();
    line += "; forwarding through " + (config_.tunName.empty() ? std::string("a packet device") :
                                                                 "TUN device " + config_.tunName) +
            " (" + Ipv4Text(pool.ServerAddress()) + "), client pool " + pool.Prefix().ToString() + " (" +
            std::to_string(pool.Capacity()) + " addresses); clients reach " +
            (config_.allowClientToClient ? "each other, " : "") +
            (config_.allowLocalAddresses ? "this machine's addresses, " : "") + "the tunnel address " +
            Ipv4Text(pool.ServerAddress()) + " and the networks routed beyond it";
  }
  Outcome out;
  out.Event(std::move(line));
  Finish(out);
}

void ReferenceServer::Stop() {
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
  std::shared_ptr<PacketDevice> device;
  {
    std::lock_guard lock(mutex_);
    device = device_;
  }
  if (device) {
    // Wakes the reader, removes the route and the device. The reader thread only ends after that.
    try {
      device->Close();
    } catch (const std::exception& e) {
      out.Event(e.what());
    }
  }
  if (deviceThread_.joinable()) deviceThread_.join();
  {
    std::lock_guard lock(mutex_);
    main_.Close();
    direct_.Close();
    ::close(wakeFd_);
    wakeFd_ = -1;
    sessions_.Clear();
    sessions_.SetPool(std::nullopt);
    device_.reset();
  }
  out.Event("stopped");
  Finish(out);
}

std::optional<std::uint16_t> ReferenceServer::DirectPort() const noexcept {
  const std::uint16_t port = directPort_.load();
  if (port == 0) return std::nullopt;
  return port;
}

ServerCounters ReferenceServer::Counters() const noexcept { return counters_.Snapshot(); }

void ReferenceServer::SetPacketHandler(PacketHandler handler) {
  std::lock_guard lock(mutex_);
  packetHandler_ = std::move(handler);
}

namespace {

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

std::vector<SessionSnapshot> ReferenceServer::Sessions() const {
  return Sessions(std::nullopt, static_cast<std::size_t>(-1));
}

std::vector<SessionSnapshot> ReferenceServer::Sessions(std::optional<linuxnet::Endpoint> after, std::size_t limit) const {
  const auto now = SteadyClock::now();
  std::lock_guard lock(mutex_);
  const auto& map = sessions_.Sessions();
  std::vector<SessionSnapshot> snapshots;
  snapshots.reserve(std::min(limit, map.size()));
  for (auto it = after ? map.upper_bound(*after) : map.begin(); it != map.end() && snapshots.size() < limit; ++it) {
    snapshots.push_back(Snapshot(it->first, *it->second, now));
  }
  return snapshots;
}

std::size_t ReferenceServer::UnfinishedPacketBytes() const {
  std::lock_guard lock(mutex_);
  return sessions_.ReassemblyBytes();
}

std::size_t ReferenceServer::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.Size();
}

std::vector<linuxnet::Endpoint> ReferenceServer::AuthenticatedClients() const {
  std::lock_guard lock(mutex_);
  std::vector<linuxnet::Endpoint> clients;
  for (const auto& [endpoint, session] : sessions_.Sessions()) {
    if (session->authenticated) clients.push_back(endpoint);
  }
  return clients;
}

bool ReferenceServer::IsAuthenticated(const linuxnet::Endpoint& client) const {
  std::lock_guard lock(mutex_);
  const Session* session = sessions_.Find(client);
  return session != nullptr && session->authenticated;
}

bool ReferenceServer::SendDisconnect(const linuxnet::Endpoint& client) {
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

bool ReferenceServer::SendData(const linuxnet::Endpoint& client, ByteView ipPacket) {
  Outcome out;
  std::lock_guard lock(mutex_);
  Session* session = sessions_.Find(client);
  if (session == nullptr || !session->authenticated || !main_.IsOpen()) return false;
  data_.SendSealed(*session, client, ipPacket, out);
  SendQueued(out);
  return true;
}

bool ReferenceServer::SendKeepAlive(const linuxnet::Endpoint& client) {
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

void ReferenceServer::Receive(const linuxnet::Endpoint& from, ByteView datagram, bool viaDirect) {
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    HandleDatagram(viaDirect ? Via::Direct : Via::Main, from, datagram, SteadyClock::now(), out);
    SendQueued(out);
  }
  Finish(out);
}

// --- I/O thread -------------------------------------------------------------------------------

void ReferenceServer::Run() {
  linuxnet::ReceiveBatch batch;  // one for both sockets: they are read one after the other
  Outcome out;
  std::chrono::milliseconds wait{0};  // the timers run once at the start
  auto nextAddressRefresh = SteadyClock::now() + kLocalAddressRefresh;
  while (!stopping_.load()) {
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {main_.fd(), POLLIN, 0}, {direct_.fd(), POLLIN, 0}};
    const nfds_t count = direct_.IsOpen() ? 3 : 2;
    const int ready = poll(fds, count, static_cast<int>(wait.count()));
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
        HandleBatch(via, batch.datagrams(), out);
        // A short read emptied the queue; poll reports what arrives meanwhile.
        if (n < batch.capacity()) break;
      }
    }
    const auto now = SteadyClock::now();
    std::vector<std::uint32_t> localAddresses;
    const bool refresh = !config_.clientPool.empty() && now >= nextAddressRefresh;
    if (refresh) {
      localAddresses = ReadLocalIpv4Addresses();
      nextAddressRefresh = now + kLocalAddressRefresh;
    }
    {
      std::lock_guard lock(mutex_);
      if (refresh) data_.SetLocalAddresses(std::move(localAddresses));
      wait = control_.RunTimers(now, out);
      SendQueued(out);
    }
    Finish(out);
    out.Clear();
  }
}

// One read's datagrams, in arrival order, under one hold of the mutex. Their answers go out before
// it is released, as each answer did when it was sent at once: a session's answers and keep-alives
// never follow a disconnect signal that another thread sends it.
void ReferenceServer::HandleBatch(Via via, std::span<const linuxnet::ReceivedDatagram> datagrams, Outcome& out) {
  {
    const auto now = SteadyClock::now();
    std::lock_guard lock(mutex_);
    for (const linuxnet::ReceivedDatagram& datagram : datagrams) HandleDatagram(via, datagram.from, datagram.bytes, now, out);
    SendQueued(out);
    TakeTargets(out);
  }
  Finish(out);
  out.Clear();
}

// mutex_ held.
void ReferenceServer::HandleDatagram(Via via, const linuxnet::Endpoint& from, ByteView datagram, SteadyClock::time_point now,
                                     Outcome& out) {
  if (via == Via::Direct && directSilent_.load()) {
    counters_.direct_ignored++;
    out.PerDatagram("direct endpoint silent: ignored " + std::to_string(datagram.size()) + " bytes from " +
                              from.ToString());
    return;
  }
  try {
    switch (Vellicor::ParsePacketCode(datagram)) {
      case PacketCode::Registration:
        control_.HandleRegistration(via, from, datagram, Offer(), now, out);
        break;
      case PacketCode::AuthRequest:
        control_.HandleAuthRequest(via, from, datagram, now, out);
        break;
      case PacketCode::Data:
        data_.HandleData(via, from, datagram, static_cast<bool>(packetHandler_), now, out);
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

std::optional<DirectOffer> ReferenceServer::Offer() const {
  if (!direct_.IsOpen()) return std::nullopt;
  return DirectOffer{config_.directAddress.empty() ? config_.listenAddress : config_.directAddress,
                     directPort_.load()};
}

void ReferenceServer::DisconnectAll(Outcome& out) {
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

// --- device reader thread ------------------------------------------------------------------------

void ReferenceServer::RunDeviceReader(const std::shared_ptr<PacketDevice>& device) {
  platform::PacketBatch batch;  // cleared, not freed, between reads: its arena is reused
  std::vector<ForwardRoute> routes;
  Outcome out;
  for (;;) {
    batch.Clear();
    try {
      if (!device->ReadBatch(batch, kDeviceBatch, kDeviceWait)) return;  // closed by Stop
    } catch (const std::exception& e) {
      out.Event(std::string("reading from the packet device failed: ") + e.what() +
                           "; nothing is forwarded to clients any more");
      Finish(out);
      return;
    }
    ForwardToClients(batch, routes, out);
    SendQueued(out);
    Finish(out);
    out.Clear();
  }
}

// Network -> clients, one device read at a time; the session lock is held only for the lookups.
// The sockets stay open until Stop has joined this thread.
void ReferenceServer::ForwardToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes, Outcome& out) {
  if (!data_.TranslateToClients(packets, routes)) return;
  {
    std::lock_guard lock(mutex_);
    data_.LookUpClients(routes, main_.IsOpen());
  }
  data_.SealToClients(packets, routes, out);
}

void ReferenceServer::SendQueued(Outcome& out) const noexcept {
  if (!out.toMain.empty()) main_.SendMany(out.toMain);
  if (!out.toDirect.empty()) direct_.SendMany(out.toDirect);
  out.toMain.Clear();
  out.toDirect.Clear();
}

void ReferenceServer::TakeTargets(Outcome& out) const {
  if (!out.toDevice.empty()) out.device = device_;
  if (!out.delivered.empty()) out.handler = packetHandler_;
  out.targetsTaken = true;
}

void ReferenceServer::Finish(Outcome& out) {
  if (!out.targetsTaken && (!out.toDevice.empty() || !out.delivered.empty())) {
    std::lock_guard lock(mutex_);
    TakeTargets(out);
  }
  for (const Bytes& packet : out.toDevice) {
    if (!out.device || !out.device->Write(packet)) counters_.forward_device_refused++;
  }
  // The device may hold packets back to write a burst at once.
  if (out.device && !out.toDevice.empty() && !out.device->Flush()) counters_.forward_device_refused++;
  WriteEvents(out);
  if (out.handler) {
    for (const auto& [client, packet] : out.delivered) out.handler(client, packet);
  }
}

void ReferenceServer::WriteEvents(Outcome& out) {
  if (!log_) return;
  const auto now = SteadyClock::now();
  const auto suppressedLine = [](std::uint64_t count) {
    return std::to_string(count) + " further event line(s) of single datagrams were left out in the last second";
  };
  for (const Outcome::EventLine& line : out.events) {
    if (!line.perDatagram) {
      log_(EscapeForLog(line.text));
      continue;
    }
    const LogLimiter::Verdict verdict = perDatagramLines_.Admit(now);
    if (verdict.suppressedBefore > 0) log_(suppressedLine(verdict.suppressedBefore));
    if (verdict.pass) {
      log_(EscapeForLog(line.text));
    } else {
      counters_.log_lines_suppressed++;
    }
  }
  if (const auto suppressed = perDatagramLines_.TakeSuppressed(now)) log_(suppressedLine(*suppressed));
}

void ReferenceServer::Wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

}  // namespace halvoro::server
