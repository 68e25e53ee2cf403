/*
 * Runs the server side of a UDP tunnel: clients register, authenticate, then exchange sealed IP
 * packets that are echoed, handed to a packet handler or forwarded through a packet device. One
 * I/O thread polls the sockets and runs the timers; a second thread reads the device when there is
 * one. Work collects its effects in an Outcome: sessions change under mutex_, datagrams are queued
 * in batches, and Finish, called once the mutex is released, writes to the device, logs and calls
 * the handler. Stop joins both threads before it closes the sockets.
 */
#include "tools/halvoro-server/ReferenceServer.h"

#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/PacketCode.h"
#include "Vellicor/protocol/Sealing.h"
#include "tools/halvoro-server/AddressTranslation.h"
#include "tools/halvoro-server/IcmpEcho.h"
#include "tools/halvoro-server/PasswordSource.h"
#include "tools/halvoro-server/ServerMessages.h"
#include "tools/halvoro-server/ServerTunDevice.h"

namespace halvoro::server {

using Vellicor::Bytes;
using Vellicor::ByteView;
using Vellicor::PacketCode;

// State of one client endpoint, guarded by mutex_. A registration or an authentication creates it;
// a disconnect, a new registration from the same endpoint, the idle timeout or Stop ends it.
struct ReferenceServer::Session {
  std::string macHash;
  bool authenticated = false;
  // The socket of the latest successful authentication; data and keep-alives to the client leave
  // through it.
  Via via = Via::Main;
  SteadyClock::time_point lastHeard;
  // Set when the client authenticates on a new path; the timers look at it for authenticated
  // sessions only.
  SteadyClock::time_point nextKeepAlive;
  std::uint64_t keepAliveSequence = 0;  // of the latest keep-alive sent
  std::uint16_t nextPacketNumber = 0;
  Vellicor::ReassemblyTable reassembly;
  std::optional<std::uint32_t> poolAddress;  // forwarding: held from the first authentication
  bool registered = false;                   // it began with a registration (not direct-only)
  // IP packets opened from the client and sealed to it, with their bytes (status).
  std::uint64_t packetsIn = 0, packetsOut = 0, bytesIn = 0, bytesOut = 0;

};

// Atomic because Counters() reads them, and the device reader and Finish raise some of them,
// without mutex_.
struct ReferenceServer::Counters_ {
  std::atomic<std::uint64_t> registrations{0}, auth_ok{0}, auth_failed{0}, data_packets_in{0}, data_packets_out{0},
      data_failures{0}, echo_replies{0}, keepalives_sent{0}, keepalive_echoes_received{0},
      keepalive_echo_mismatches{0}, disconnects_received{0}, disconnects_sent{0}, direct_ignored{0}, dropped{0};
  std::atomic<std::uint64_t> forwarded_to_network{0}, forwarded_to_clients{0}, forward_not_ipv4{0},
      forward_truncated{0}, forward_malformed{0}, forward_foreign_address{0}, forward_no_session{0},
      forward_device_refused{0}, pool_exhausted{0};
};

// The I/O thread and the device reader keep one each and clear it after every batch, so its
// vectors and send storage are allocated once, not per datagram.
struct ReferenceServer::Outcome {
  std::vector<std::string> events;
  std::vector<std::pair<Endpoint, Bytes>> delivered;
  std::vector<Bytes> toDevice;  // translated packets for the packet device
  SendBatch toMain, toDirect;   // datagrams to send, per socket, in order
  Bytes sealScratch;            // a packet sealed before it is cut into fragments
  // What Finish hands the deliveries to, copied under the mutex (TakeTargets).
  bool targetsTaken = false;
  std::shared_ptr<PacketDevice> device;
  PacketHandler handler;

  SendBatch& SendsFor(Via via) { return via == Via::Main ? toMain : toDirect; }
  void Clear() {
    events.clear();
    delivered.clear();
    toDevice.clear();
    toMain.Clear();
    toDirect.Clear();
    targetsTaken = false;
    // A cleared Outcome holds no reference, so it does not keep the device or the handler alive
    // between batches.
    device.reset();
    handler = nullptr;
  }
};

// One packet's way through the three passes of ForwardToClients. It holds copies of the endpoint,
// path and packet number, so the sealing pass needs neither the session nor the mutex.
struct ReferenceServer::ForwardRoute {
  enum class Step { Drop, Count, Send } step = Step::Drop;  // Count: dropped, counted under the mutex
  std::uint32_t destination = 0;
  TranslationVerdict verdict = TranslationVerdict::Forward;
  Endpoint to;
  Via via = Via::Main;
  std::uint16_t packetNumber = 0;
  std::size_t length = 0;  // of the packet once translated (Step::Send)
};

namespace {

// System time in 100 ns ticks, the reassembly table's unit.
std::int64_t NowTicks() {
  // 1 ms is 1,000,000 ns and so 10,000 ticks.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() / 100;
}

const char* Name(bool direct) { return direct ? "direct" : "relay"; }

// A hash of 16 characters is logged as its first 12 and "..."; one of 12 or fewer stays whole.
std::string Short(const std::string& macHash) { return macHash.size() > 12 ? macHash.substr(0, 12) + "..." : macHash; }

// Packets read from the packet device per batch, and how long one read waits (Stop wakes it).
constexpr std::size_t kDeviceBatch = 64;
constexpr std::chrono::milliseconds kDeviceWait{1000};

// Datagrams read from one socket per wake-up at most, so that one busy socket cannot starve the
// other or the timers.
constexpr std::size_t kReadsPerWake = 256;

// Queues the datagrams of one sealed packet, in index order, written straight into the batch.
void QueueFragments(SendBatch& batch, const Endpoint& to, Vellicor::ByteView sealed, std::uint16_t packetNumber) {
  const std::size_t count = Vellicor::FragmentCount(sealed.size());
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t size = Vellicor::FragmentDatagramSize(sealed.size(), index);
    Vellicor::WriteFragmentDatagram(sealed, packetNumber, index, batch.Append(to, size));
  }
}

// Seals an IP packet into `scratch` (kept between packets) and returns the sealed bytes.
Vellicor::ByteView SealInto(Bytes& scratch, Vellicor::ByteView packet, Vellicor::ByteView key) {
  const std::size_t size = Vellicor::SealedSize(packet.size());
  // Grows only, so the buffer can be longer than this packet needs, and the view is cut to `size`.
  // The returned view is valid until the next call with the same scratch, which may overwrite or
  // reallocate it.
  if (scratch.size() < size) scratch.resize(size);
  const Vellicor::MutableByteView sealed(scratch.data(), size);
  Vellicor::EncryptPayloadInto(packet, key, sealed);
  return sealed;
}

// An echo matching one of this many latest keep-alives of its session is not a mismatch.
constexpr std::uint64_t kKeepAliveEchoWindow = 8;

}  // namespace

// The key is derived from config_.password, so config_ has to be initialised before key_, which
// the order of declaration in the class decides. The server's password string is wiped once the
// key exists, and from then on the key alone is used.
ReferenceServer::ReferenceServer(ServerConfig config, EventLog log)
    : config_(std::move(config)),
      key_(Vellicor::DeriveTunnelKeyFromUtf8(config_.password)),
      log_(std::move(log)),
      directSilent_(config_.silentDirect),
      counters_(std::make_unique<Counters_>()) {
  WipePassword(config_.password);
  // A limit of 0 would refuse every session, since FindOrCreateSession tests size() >= maxSessions
  // and 0 >= 0 holds.
  if (config_.maxSessions == 0) config_.maxSessions = 1;
}

ReferenceServer::~ReferenceServer() {
  Stop();
  // After Stop, so neither thread can still be sealing or opening with the key.
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
}

// Does nothing while the server runs. The settings are checked and the device is opened before the
// sockets are bound; a failed bind gives up the device and the pool again, so a device from
// SetPacketDevice has to be set anew before another try.
void ReferenceServer::Start() {
  if (thread_.joinable()) return;
  const Endpoint listen = Endpoint::Parse(config_.listenAddress, config_.port);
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
      pool_.reset();
      throw;
    }
  }
  // AnnounceStart locks mutex_ itself and calls the log, so it runs after the lock above is
  // released.
  AnnounceStart(listen);
}

// Chooses the mode. Without a client pool there is no forwarding, and packets go to the handler
// only. With one, a device set through SetPacketDevice is used, or else the TUN device named in
// the configuration is opened.
void ReferenceServer::OpenPacketDevice() {
  if (config_.clientPool.empty()) {
    if (!config_.tunName.empty()) throw std::invalid_argument("forwarding through a TUN device needs a client pool");
    device_.reset();
    return;
  }
  if (config_.echo) throw std::invalid_argument("echo mode and forwarding exclude each other");
  // Kept in a local until the device is open, so a prefix that does not parse or a device that
  // does not open leaves pool_ as it was.
  AddressPool pool(ParseIpv4Prefix(config_.clientPool));
  if (!device_) {
    if (config_.tunName.empty()) throw std::invalid_argument("forwarding needs a TUN device name");
    device_ = OpenServerTunDevice(config_.tunName, pool);
  }
  pool_.emplace(std::move(pool));
  poolHolders_.clear();
}

void ReferenceServer::SetPacketDevice(std::unique_ptr<PacketDevice> device) {
  std::lock_guard lock(mutex_);
  // The reader thread keeps the device it was started with, so a later exchange would leave it
  // reading the old one while Finish writes to the new one.
  if (thread_.joinable()) throw std::logic_error("the packet device is set before Start");
  device_ = std::move(device);
}

// Nothing for an unknown endpoint, and nothing for a session that has not been given a pool
// address.
std::optional<std::uint32_t> ReferenceServer::ClientAddress(const Endpoint& client) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(client);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->poolAddress;
}

// mutex_ held. A failed bind of the direct socket or a failed eventfd closes what was opened
// before it and sets the ports back to 0, the value that stands for not bound.
void ReferenceServer::BindAndRun(const Endpoint& listen) {
  main_ = UdpSocket::Bind(listen);
  // Read back from the socket, since binding to port 0 lets the system choose one.
  port_.store(main_.LocalEndpoint().port);
  if (config_.directPort) {
    try {
      direct_ = UdpSocket::Bind(Endpoint{listen.address, *config_.directPort});
    } catch (...) {
      main_.Close();
      port_.store(0);
      throw;
    }
    directPort_.store(direct_.LocalEndpoint().port);
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    // Saved first, because closing the sockets may overwrite errno.
    const int error = errno;
    main_.Close();
    direct_.Close();
    port_.store(0);
    directPort_.store(0);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  // Cleared before the thread starts: Run tests it at once, and after an earlier Stop it is still
  // true.
  stopping_.store(false);
  thread_ = std::thread([this] { Run(); });
  // The lambda captures its own shared_ptr, so the device lives as long as its reader does,
  // whatever happens to device_.
  if (device_) deviceThread_ = std::thread([this, device = device_] { RunDeviceReader(device); });
}

void ReferenceServer::AnnounceStart(const Endpoint& listen) {
  std::string line = "listening on " + listen.AddressText() + ":" + std::to_string(Port());
  if (const auto direct = DirectPort()) {
    line += ", direct endpoint on port " + std::to_string(*direct);
    if (directSilent_.load()) line += " (silent)";
  }
  if (!config_.clientPool.empty()) {
    std::lock_guard lock(mutex_);
    line += "; forwarding through " + (config_.tunName.empty() ? std::string("a packet device") :
                                                                 "TUN device " + config_.tunName) +
            " (" + Ipv4Text(pool_->ServerAddress()) + "), client pool " + pool_->Prefix().ToString() + " (" +
            std::to_string(pool_->Capacity()) + " addresses)";
  }
  Outcome out;
  out.events.push_back(std::move(line));
  Finish(out);
}

// The order matters. The I/O thread is joined first, then the device is closed so that the reader
// returns, then the reader is joined, and only then are the sockets closed, because both threads
// use them without holding mutex_. Neither join may happen with mutex_ held, since both threads
// take it and would never finish. On a server that is not running this does nothing.
void ReferenceServer::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  Wake();
  thread_.join();
  Outcome out;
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
      // A failed close is only logged, so the rest of the shutdown still runs.
      out.events.push_back(e.what());
    }
  }
  if (deviceThread_.joinable()) deviceThread_.join();
  {
    std::lock_guard lock(mutex_);
    main_.Close();
    direct_.Close();
    ::close(wakeFd_);
    wakeFd_ = -1;
    sessions_.clear();
    poolHolders_.clear();
    pool_.reset();
    device_.reset();
  }
  out.events.push_back("stopped");
  Finish(out);
}

std::optional<std::uint16_t> ReferenceServer::DirectPort() const noexcept {
  // 0 stands for no direct socket; a bound one stores its real port here.
  const std::uint16_t port = directPort_.load();
  if (port == 0) return std::nullopt;
  return port;
}

// Each counter is loaded on its own, without mutex_, so the values can come from slightly
// different moments: a datagram handled meanwhile may show in one counter and not yet in another.
ServerCounters ReferenceServer::Counters() const noexcept {
  const Counters_& c = *counters_;
  ServerCounters s;
  s.registrations = c.registrations.load();
  s.auth_ok = c.auth_ok.load();
  s.auth_failed = c.auth_failed.load();
  s.data_packets_in = c.data_packets_in.load();
  s.data_packets_out = c.data_packets_out.load();
  s.data_failures = c.data_failures.load();
  s.echo_replies = c.echo_replies.load();
  s.keepalives_sent = c.keepalives_sent.load();
  s.keepalive_echoes_received = c.keepalive_echoes_received.load();
  s.keepalive_echo_mismatches = c.keepalive_echo_mismatches.load();
  s.disconnects_received = c.disconnects_received.load();
  s.disconnects_sent = c.disconnects_sent.load();
  s.direct_ignored = c.direct_ignored.load();
  s.dropped = c.dropped.load();
  s.forwarded_to_network = c.forwarded_to_network.load();
  s.forwarded_to_clients = c.forwarded_to_clients.load();
  s.forward_not_ipv4 = c.forward_not_ipv4.load();
  s.forward_truncated = c.forward_truncated.load();
  s.forward_malformed = c.forward_malformed.load();
  s.forward_foreign_address = c.forward_foreign_address.load();
  s.forward_no_session = c.forward_no_session.load();
  s.forward_device_refused = c.forward_device_refused.load();
  s.pool_exhausted = c.pool_exhausted.load();
  return s;
}

// Applies to batches whose targets are taken from now on; a batch already in Finish still calls
// the previous handler.
void ReferenceServer::SetPacketHandler(PacketHandler handler) {
  std::lock_guard lock(mutex_);
  packetHandler_ = std::move(handler);
}

std::vector<SessionSnapshot> ReferenceServer::Sessions() const {
  const auto now = SteadyClock::now();
  std::lock_guard lock(mutex_);
  std::vector<SessionSnapshot> snapshots;
  snapshots.reserve(sessions_.size());
  for (const auto& [endpoint, session] : sessions_) {
    SessionSnapshot s;
    s.client = endpoint;
    s.authenticated = session->authenticated;
    // "Direct" also covers a session that authenticated without registering, whichever socket it
    // used. Until authentication the path keeps its default.
    if (session->authenticated) s.path = session->via == Via::Direct || !session->registered ? "Direct" : "Relay";
    s.poolAddress = session->poolAddress;
    s.packetsIn = session->packetsIn;
    s.packetsOut = session->packetsOut;
    s.bytesIn = session->bytesIn;
    s.bytesOut = session->bytesOut;
    s.sinceHeard = std::chrono::duration_cast<std::chrono::milliseconds>(now - session->lastHeard);
    snapshots.push_back(std::move(s));
  }
  return snapshots;
}

std::vector<Endpoint> ReferenceServer::AuthenticatedClients() const {
  std::lock_guard lock(mutex_);
  std::vector<Endpoint> clients;
  for (const auto& [endpoint, session] : sessions_) {
    if (session->authenticated) clients.push_back(endpoint);
  }
  return clients;
}

bool ReferenceServer::IsAuthenticated(const Endpoint& client) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(client);
  return it != sessions_.end() && it->second->authenticated;
}

// Sends at once instead of queueing in the Outcome, and erases the session under the same hold of
// mutex_; the client has to register or authenticate again after that. False when the endpoint has
// no session or the main socket is closed.
bool ReferenceServer::SendDisconnect(const Endpoint& client) {
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(client);
    if (it == sessions_.end() || !main_.IsOpen()) return false;
    counters_->disconnects_sent++;
    SocketFor(it->second->via).SendTo(client, Vellicor::BuildDisconnectPacket());
    EraseSession(it);
    out.events.push_back("disconnect signal sent to " + client.ToString() + "; session closed");
  }
  Finish(out);
  return true;
}

// True means the packet was sealed and handed to the socket, not that it arrived. Finish is not
// needed here, because SendSealed queues datagrams only: no events, deliveries or device packets.
bool ReferenceServer::SendData(const Endpoint& client, ByteView ipPacket) {
  Outcome out;
  std::lock_guard lock(mutex_);
  Session* session = AuthenticatedSession(client);
  if (session == nullptr || !main_.IsOpen()) return false;
  SendSealed(*session, client, ipPacket, out);
  SendQueued(out);
  return true;
}

bool ReferenceServer::SendKeepAlive(const Endpoint& client) {
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    Session* session = AuthenticatedSession(client);
    if (session == nullptr || !main_.IsOpen()) return false;
    SendKeepAliveLocked(*session, client, out);
    SendQueued(out);
  }
  Finish(out);
  return true;
}

// Handles a datagram on the caller's thread as if a socket had read it, taking the same steps as
// HandleBatch with a batch of one.
void ReferenceServer::Receive(const Endpoint& from, ByteView datagram, bool viaDirect) {
  Outcome out;
  {
    std::lock_guard lock(mutex_);
    HandleDatagram(viaDirect ? Via::Direct : Via::Main, from, datagram, out);
    SendQueued(out);
  }
  Finish(out);
}

// --- I/O thread -------------------------------------------------------------------------------

void ReferenceServer::Run() {
  ReceiveBatch batch;  // one for both sockets: they are read one after the other
  Outcome out;
  std::chrono::milliseconds wait{0};  // the timers run once at the start
  while (!stopping_.load()) {
    // The direct entry comes last, so a count of 2 leaves it out when there is no direct socket.
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {main_.fd(), POLLIN, 0}, {direct_.fd(), POLLIN, 0}};
    const nfds_t count = direct_.IsOpen() ? 3 : 2;
    const int ready = poll(fds, count, static_cast<int>(wait.count()));
    // A poll interrupted by a signal goes on with no socket marked ready, which merely runs the
    // timers early.
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      std::uint64_t value = 0;
      // Reading resets the eventfd's counter; otherwise poll would report it ready on every
      // further pass.
      [[maybe_unused]] const ssize_t drained = read(wakeFd_, &value, sizeof value);
    }
    if (stopping_.load()) break;
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const Via via = i == 1 ? Via::Main : Via::Direct;
      // The limit is tested before each read, so the last read can pass it by less than one batch.
      for (std::size_t taken = 0; taken < kReadsPerWake;) {
        const std::size_t n = SocketFor(via).ReceiveMany(batch);
        if (n == 0) break;
        taken += n;
        HandleBatch(via, batch.datagrams(), out);
        // A short read emptied the queue; poll reports what arrives meanwhile.
        if (n < batch.capacity()) break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // After the reads, so a client heard from in this pass is not judged idle by an older time.
      // The result is the timeout of the next poll.
      wait = RunTimers(out);
      SendQueued(out);
    }
    Finish(out);
    out.Clear();
  }
}

// One read's datagrams, in arrival order, under one hold of the mutex. Their answers go out before
// it is released, as each answer did when it was sent at once: a session's answers and keep-alives
// never follow a disconnect signal that another thread sends it.
void ReferenceServer::HandleBatch(Via via, std::span<const ReceivedDatagram> datagrams, Outcome& out) {
  {
    std::lock_guard lock(mutex_);
    for (const ReceivedDatagram& datagram : datagrams) HandleDatagram(via, datagram.from, datagram.bytes, out);
    SendQueued(out);
    // Done while the mutex is held anyway, which spares Finish from locking it a second time.
    TakeTargets(out);
  }
  Finish(out);
  out.Clear();
}

// mutex_ held.
void ReferenceServer::HandleDatagram(Via via, const Endpoint& from, ByteView datagram, Outcome& out) {
  // Silence covers whatever arrives on the direct socket, before it is parsed; the main socket
  // goes on answering.
  if (via == Via::Direct && directSilent_.load()) {
    counters_->direct_ignored++;
    out.events.push_back("direct endpoint silent: ignored " + std::to_string(datagram.size()) + " bytes from " +
                         from.ToString());
    return;
  }
  // An exception ends the handling of this datagram only: it is counted as a drop, and the rest of
  // the batch still gets its turn.
  try {
    switch (Vellicor::ParsePacketCode(datagram)) {
      case PacketCode::Registration:
        HandleRegistration(via, from, datagram, out);
        break;
      case PacketCode::AuthRequest:
        HandleAuthRequest(via, from, datagram, out);
        break;
      case PacketCode::Data:
        HandleData(from, datagram, out);
        break;
      case PacketCode::KeepAlive:
        HandleKeepAliveEcho(from, datagram, out);
        break;
      case PacketCode::DisconnectSignal:
        HandleDisconnect(from, out);
        break;
      case PacketCode::AuthResponse:
        counters_->dropped++;
        out.events.push_back("dropped unexpected AuthResponse from " + from.ToString());
        break;
    }
  } catch (const std::exception& e) {
    counters_->dropped++;
    out.events.push_back("dropped datagram from " + from.ToString() + ": " + e.what());
  }
}

void ReferenceServer::HandleRegistration(Via via, const Endpoint& from, ByteView datagram, Outcome& out) {
  const auto mac = ReadRegistrationRequest(datagram);
  if (!mac) {
    counters_->dropped++;
    out.events.push_back("dropped malformed registration from " + from.ToString());
    return;
  }
  // A registration starts a new connection from that endpoint: any earlier session is replaced.
  EraseSession(from);
  // The erase just before also frees a table slot and the pool address. With maxSessions 1, a
  // client that registers again therefore meets an empty table and gets in.
  Session* session = FindOrCreateSession(from, out);
  if (session == nullptr) return;
  session->macHash = *mac;
  session->registered = true;
  counters_->registrations++;

  std::optional<DirectOffer> offer;
  // Offered whenever the direct socket is open, silent or not, and with the port actually bound
  // rather than the configured one.
  if (direct_.IsOpen()) {
    offer = DirectOffer{config_.directAddress.empty() ? config_.listenAddress : config_.directAddress,
                        directPort_.load()};
  }
  // The answer leaves through the socket the request came in on.
  out.SendsFor(via).Add(from, BuildRegistrationResponse(offer));
  std::string line = "registration from " + from.ToString() + " (client " + Short(*mac) + ")";
  line += offer ? ", direct endpoint offered: " + offer->address + ":" + std::to_string(offer->port)
                : ", no direct endpoint";
  out.events.push_back(std::move(line));
}

// A body that does not open with the tunnel key, or does not read as a request, counts as a failed
// authentication and gets no answer. An endpoint that never registered gets its session here, with
// `registered` left false.
void ReferenceServer::HandleAuthRequest(Via via, const Endpoint& from, ByteView datagram, Outcome& out) {
  std::optional<std::string> mac;
  try {
    // The first byte is the packet code; the sealed body starts after it.
    mac = ReadAuthRequestBody(Vellicor::DecryptPayload(datagram.subspan(1), key_));
  } catch (const std::exception& e) {
    counters_->auth_failed++;
    out.events.push_back("authentication from " + from.ToString() + " failed: " + e.what());
    return;
  }
  if (!mac) {
    counters_->auth_failed++;
    out.events.push_back("authentication from " + from.ToString() + " failed: malformed body");
    return;
  }
  Session* session = FindOrCreateSession(from, out);
  if (session == nullptr) return;
  // Before the session is marked authenticated, so a client refused for want of an address stays
  // unauthenticated and gets no answer.
  if (pool_ && !AssignPoolAddress(*session, from, out)) return;
  const bool direct = via == Via::Direct;
  // True again when the client moves to the other socket. A repeated request on the same path
  // leaves the schedule alone, because moving nextKeepAlive forward every time could hold
  // keep-alives back for good.
  const bool first = !session->authenticated || session->via != via;
  session->macHash = *mac;
  session->authenticated = true;
  session->via = via;
  if (first) {
    session->nextKeepAlive = SteadyClock::now() + config_.keepAliveInterval;
  }
  counters_->auth_ok++;
  out.SendsFor(via).Add(from, BuildAuthResponse());
  std::string line = "client " + from.ToString() + " authenticated (" + Name(direct) + ", client " + Short(*mac) + ")";
  if (first && session->poolAddress) line += ", address " + Ipv4Text(*session->poolAddress);
  out.events.push_back(std::move(line));
}

// A session keeps the address it has, so authenticating again or changing sockets does not alter
// it. A new address is entered both in the session and in poolHolders_, where ForwardToClients
// looks up the client; EraseSession undoes both.
bool ReferenceServer::AssignPoolAddress(Session& session, const Endpoint& from, Outcome& out) {
  if (session.poolAddress) return true;
  const auto address = pool_->Acquire();
  if (!address) {
    counters_->pool_exhausted++;
    out.events.push_back("authentication from " + from.ToString() + " refused: no free address in the client pool " +
                         pool_->Prefix().ToString());
    return false;
  }
  session.poolAddress = *address;
  poolHolders_[*address] = from;
  return true;
}

// Finds the session, reassembles the fragments and opens the packet, then echoes it, forwards it
// or queues it for the handler. Only a packet that opened raises the session's incoming counts.
void ReferenceServer::HandleData(const Endpoint& from, ByteView datagram, Outcome& out) {
  Session* session = AuthenticatedSession(from);
  if (session == nullptr) {
    counters_->dropped++;
    out.events.push_back("dropped data from unauthenticated " + from.ToString());
    return;
  }
  const auto fragment = Vellicor::ParseDataFragment(datagram);
  if (!fragment) {
    counters_->dropped++;
    return;
  }
  std::optional<Bytes> assembled;
  ByteView sealed = fragment->bytes;
  // A packet in one fragment is opened straight from the datagram. For the others AddFragment
  // returns nothing until the packet is complete; `assembled` then owns the bytes that `sealed`
  // points to, so it has to live until the packet is opened.
  if (fragment->count != 1) {
    assembled = session->reassembly.AddFragment(NowTicks(), fragment->packetNumber, fragment->index, fragment->count,
                                                fragment->bytes);
    if (!assembled) return;
    sealed = *assembled;
  }
  Bytes packet;
  try {
    packet = Vellicor::DecryptPayload(sealed, key_);
  } catch (const std::exception& e) {
    counters_->data_failures++;
    out.events.push_back("data from " + from.ToString() + " did not open: " + e.what());
    return;
  }
  counters_->data_packets_in++;
  session->packetsIn++;
  session->bytesIn += packet.size();
  // Start refuses echo mode together with a client pool, so an echoed packet goes on to the
  // handler and not to the device.
  if (config_.echo) {
    if (auto reply = MakeEchoReply(packet)) {
      counters_->echo_replies++;
      SendSealed(*session, from, *reply, out);
      out.events.push_back("echo reply to " + from.ToString() + " (" + std::to_string(reply->size()) + " bytes)");
    }
  }
  if (pool_) {
    // A copy, made before ForwardToNetwork changes the packet, so the handler sees it as the
    // client sent it. Without a pool the packet has no further use and is moved.
    if (packetHandler_) out.delivered.emplace_back(from, packet);
    ForwardToNetwork(*session, packet, out);
  } else {
    out.delivered.emplace_back(from, std::move(packet));
  }
}

// Client -> network: the source becomes the session's pool address; Finish writes the packet to
// the device once the lock is released.
void ReferenceServer::ForwardToNetwork(const Session& session, Bytes& packet, Outcome& out) {
  const Translation translation =
      TranslateFromClient(packet, AddressMapping{kClientInnerAddress, session.poolAddress.value_or(0)});
  if (translation.verdict != TranslationVerdict::Forward) {
    CountForwardDrop(static_cast<int>(translation.verdict));
    return;
  }
  // Bytes past the length the translation reports are cut off and do not reach the device.
  packet.resize(translation.length);
  counters_->forwarded_to_network++;
  out.toDevice.push_back(std::move(packet));
}

// One counter per reason; Forward is no drop and counts nothing. The counters are atomic, so
// ForwardToClients can call this in its first pass, without the mutex.
void ReferenceServer::CountForwardDrop(int verdict) {
  switch (static_cast<TranslationVerdict>(verdict)) {
    case TranslationVerdict::NotIpv4:
      counters_->forward_not_ipv4++;
      break;
    case TranslationVerdict::Truncated:
      counters_->forward_truncated++;
      break;
    case TranslationVerdict::Malformed:
      counters_->forward_malformed++;
      break;
    case TranslationVerdict::ForeignAddress:
      counters_->forward_foreign_address++;
      break;
    case TranslationVerdict::Forward:
      break;
  }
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
      // Only this thread ends; the I/O thread keeps serving the sockets until Stop.
      out.events.push_back(std::string("reading from the packet device failed: ") + e.what() +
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

// Network -> clients, one device read at a time: each packet's destination pool address names the
// session, and becomes the client's inner address. Translating runs without the mutex; one hold of
// it looks up the sessions of the whole read (taking their packet numbers, so packets leave in
// number order); sealing runs without it again, into the outcome's batches, which the caller sends
// with one sendmmsg per socket. The sockets stay open until Stop has joined this thread.
void ReferenceServer::ForwardToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes, Outcome& out) {
  // Each route starts as Drop, so a packet given up in the first pass is passed over by the other
  // two without further marking.
  routes.assign(packets.Size(), ForwardRoute{});
  bool lookups = false;
  for (std::size_t i = 0; i < packets.Size(); ++i) {
    const std::span<std::uint8_t> packet = packets[i];
    ForwardRoute& route = routes[i];
    const auto destination = Ipv4Destination(packet);
    if (!destination) {
      // The IP version is the high half of the first byte: 0x60 gives 6 and counts as not IPv4,
      // while an empty packet, or one starting with 0x45 that yields no destination, counts as
      // truncated.
      CountForwardDrop(static_cast<int>(!packet.empty() && (packet[0] >> 4) != 4 ? TranslationVerdict::NotIpv4
                                                                                 : TranslationVerdict::Truncated));
      continue;
    }
    route.destination = *destination;
    // The mapping takes the packet's own destination as the pool address, so translating does not
    // have to wait for the lookup of who holds it.
    const Translation translation = TranslateToClient(packet, AddressMapping{kClientInnerAddress, *destination});
    route.verdict = translation.verdict;
    if (route.verdict == TranslationVerdict::Forward) route.length = translation.length;
    // A packet that did not translate still goes on to the lookup, because which counter it raises
    // depends on whether a session holds its address.
    route.step = route.verdict == TranslationVerdict::Forward ? ForwardRoute::Step::Send : ForwardRoute::Step::Count;
    lookups = true;
  }
  // With no destination found in the whole read there is nothing to look up, and the mutex is not
  // taken.
  if (!lookups) return;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < packets.Size(); ++i) {
      ForwardRoute& route = routes[i];
      if (route.step == ForwardRoute::Step::Drop) continue;
      const auto holder = poolHolders_.find(route.destination);
      if (route.step == ForwardRoute::Step::Count) {
        // A packet to an address of no session is that first, whatever else is wrong with it.
        if (holder == poolHolders_.end()) {
          counters_->forward_no_session++;
        } else {
          CountForwardDrop(static_cast<int>(route.verdict));
        }
        continue;
      }
      // Two steps: pool address to endpoint, then endpoint to session. A miss in either counts as
      // no session.
      const auto it = holder == poolHolders_.end() ? sessions_.end() : sessions_.find(holder->second);
      if (it == sessions_.end() || !it->second->authenticated || !main_.IsOpen()) {
        counters_->forward_no_session++;
        route.step = ForwardRoute::Step::Drop;
        continue;
      }
      // Copied out, since another thread may erase the session as soon as the mutex is released.
      route.to = it->first;
      route.via = it->second->via;
      // Forwarded packets and those of SendSealed share this one sequence, drawn under mutex_. It
      // has 16 bits and wraps from 65535 to 0.
      route.packetNumber = it->second->nextPacketNumber++;
      it->second->packetsOut++;
      // The translated IP length, without what sealing adds.
      it->second->bytesOut += route.length;
      counters_->forwarded_to_clients++;
      counters_->data_packets_out++;
    }
  }
  for (std::size_t i = 0; i < packets.Size(); ++i) {
    const ForwardRoute& route = routes[i];
    if (route.step != ForwardRoute::Step::Send) continue;
    try {
      const ByteView sealed = SealInto(out.sealScratch, packets[i].first(route.length), key_);
      QueueFragments(out.SendsFor(route.via), route.to, sealed, route.packetNumber);
    } catch (const std::exception& e) {  // sealing: out of memory, say; the next packet may fare better
      out.events.push_back(std::string("forwarding a packet to a client failed: ") + e.what());
    }
  }
}

void ReferenceServer::HandleKeepAliveEcho(const Endpoint& from, ByteView datagram, Outcome& out) {
  Session* session = AuthenticatedSession(from);
  if (session == nullptr) {
    counters_->dropped++;
    out.events.push_back("dropped keep-alive from unauthenticated " + from.ToString());
    return;
  }
  counters_->keepalive_echoes_received++;
  // Keep-alives can cross their echoes on a slow path, so an echo of any of the last few counts.
  bool same = false;
  // Walks back from the latest number and stops at 1: after 3 keep-alives it tries 3, 2 and 1,
  // after 20 it tries 20 down to 13. When none was sent the loop does not run, and the echo is a
  // mismatch.
  for (std::uint64_t back = 0; back < kKeepAliveEchoWindow && back < session->keepAliveSequence && !same; ++back) {
    const Bytes sent = BuildKeepAlive(session->keepAliveSequence - back);
    same = std::equal(datagram.begin(), datagram.end(), sent.begin(), sent.end());
  }
  // A mismatch is counted and logged; the session goes on.
  if (!same) counters_->keepalive_echo_mismatches++;
  out.events.push_back("keep-alive echo from " + from.ToString() + (same ? "" : " (differs from the keep-alive sent)"));
}

// Counted even when the endpoint has no session, and not answered.
void ReferenceServer::HandleDisconnect(const Endpoint& from, Outcome& out) {
  counters_->disconnects_received++;
  const bool had = EraseSession(from);
  out.events.push_back("disconnect signal from " + from.ToString() + (had ? "; session closed" : "; no session"));
}

// mutex_ held. Expires idle sessions, sends the keep-alives that are due, and returns how long
// poll may sleep: until the nearest keep-alive, at most 1000 ms. With one due in 250 ms and
// another in 4 s the result is 250 ms. An interval of 0 turns keep-alives off and leaves the 1000
// ms.
std::chrono::milliseconds ReferenceServer::RunTimers(Outcome& out) {
  using std::chrono::milliseconds;
  milliseconds wait{1000};  // idle sessions are looked at once a second
  const bool keepAlives = config_.keepAliveInterval.count() > 0;
  const auto now = SteadyClock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& session = *it->second;
    if (now - session.lastHeard > config_.sessionIdleTimeout) {
      out.events.push_back("session " + it->first.ToString() + " expired");
      it = EraseSession(it);
      continue;
    }
    if (session.authenticated && keepAlives) {
      if (now >= session.nextKeepAlive) {
        SendKeepAliveLocked(session, it->first, out);
        // Counted from now and not from the time that was missed, so a late pass sends one
        // keep-alive instead of a burst to catch up.
        session.nextKeepAlive = now + config_.keepAliveInterval;
      }
      // Rounded up: 0.3 ms left becomes 1 ms. Rounded down to 0, poll would return at once, over
      // and over, until the time came.
      const auto due = std::chrono::ceil<milliseconds>(session.nextKeepAlive - now);
      wait = std::min(wait, std::max(milliseconds{0}, due));
    }
    ++it;
  }
  return wait;
}

// --- helpers (mutex_ held) -----------------------------------------------------------------------

ReferenceServer::Session* ReferenceServer::FindOrCreateSession(const Endpoint& from, Outcome& out) {
  auto it = sessions_.find(from);
  if (it == sessions_.end()) {
    // The limit applies to new endpoints only; a known session is found and refreshed even when
    // the table is full.
    if (sessions_.size() >= config_.maxSessions) {
      counters_->dropped++;
      out.events.push_back("session limit reached: dropped " + from.ToString());
      return nullptr;
    }
    it = sessions_.emplace(from, std::make_unique<Session>()).first;
  }
  it->second->lastHeard = SteadyClock::now();
  return it->second.get();
}

// Gives the pool address back together with the session. Otherwise poolHolders_ would still name
// an endpoint without a session, and the pool would slowly run out. Returns the entry after the
// erased one, from which RunTimers continues its loop.
std::map<Endpoint, std::unique_ptr<ReferenceServer::Session>>::iterator ReferenceServer::EraseSession(
    std::map<Endpoint, std::unique_ptr<Session>>::iterator it) {
  if (const auto address = it->second->poolAddress) {
    poolHolders_.erase(*address);
    if (pool_) pool_->Release(*address);
  }
  return sessions_.erase(it);
}

bool ReferenceServer::EraseSession(const Endpoint& from) {
  const auto it = sessions_.find(from);
  if (it == sessions_.end()) return false;
  EraseSession(it);
  return true;
}

// A session that has only registered is not returned, so its data and keep-alive echoes are
// dropped. Finding a session also marks it as heard from. The timers' keep-alives do not pass
// through here, so sending them does not keep a silent client from expiring.
ReferenceServer::Session* ReferenceServer::AuthenticatedSession(const Endpoint& from) {
  const auto it = sessions_.find(from);
  if (it == sessions_.end() || !it->second->authenticated) return nullptr;
  it->second->lastHeard = SteadyClock::now();
  return it->second.get();
}

// Queues the datagrams only; the caller runs SendQueued afterwards, before it releases mutex_.
void ReferenceServer::SendSealed(Session& session, const Endpoint& to, ByteView ipPacket, Outcome& out) {
  // Sealing comes first: if it throws, nothing has been counted and no packet number is used up.
  const ByteView sealed = SealInto(out.sealScratch, ipPacket, key_);
  counters_->data_packets_out++;
  session.packetsOut++;
  session.bytesOut += ipPacket.size();
  QueueFragments(out.SendsFor(session.via), to, sealed, session.nextPacketNumber++);
}

void ReferenceServer::SendKeepAliveLocked(Session& session, const Endpoint& to, Outcome& out) {
  // Raised before use, so the numbers start at 1 and 0 means none sent yet, on which the loop in
  // HandleKeepAliveEcho relies.
  const Bytes keepAlive = BuildKeepAlive(++session.keepAliveSequence);
  counters_->keepalives_sent++;
  out.SendsFor(session.via).Add(to, keepAlive);
  out.events.push_back("keep-alive " + std::to_string(session.keepAliveSequence) + " to " + to.ToString());
}

// Empties the batches after sending, so a second call does not send them again. The I/O thread and
// the public calls run it with mutex_ held; the device reader runs it without, on its own Outcome.
void ReferenceServer::SendQueued(Outcome& out) const noexcept {
  if (!out.toMain.empty()) main_.SendMany(out.toMain);
  if (!out.toDirect.empty()) direct_.SendMany(out.toDirect);
  out.toMain.Clear();
  out.toDirect.Clear();
}

// mutex_ held. The device and the handler are copied only when something waits for them. The
// copies stay usable after Stop resets device_ or SetPacketHandler puts another handler in place.
void ReferenceServer::TakeTargets(Outcome& out) const {
  if (!out.toDevice.empty()) out.device = device_;
  if (!out.delivered.empty()) out.handler = packetHandler_;
  // Set even when nothing was copied, so that Finish does not lock again.
  out.targetsTaken = true;
}

// Called without mutex_: it may lock it, and the log and the handler run here, so they can call
// methods such as SendData that lock it too. Several threads can be in here at once, so both
// callbacks have to cope with concurrent calls. Device writes come first, then the log lines, then
// the deliveries.
void ReferenceServer::Finish(Outcome& out) {
  if (!out.targetsTaken && (!out.toDevice.empty() || !out.delivered.empty())) {
    std::lock_guard lock(mutex_);
    TakeTargets(out);
  }
  for (const Bytes& packet : out.toDevice) {
    // Having no device, as after Stop has reset it, counts as a refusal too.
    if (!out.device || !out.device->Write(packet)) counters_->forward_device_refused++;
  }
  // The device may hold packets back to write a burst at once.
  if (out.device && !out.toDevice.empty() && !out.device->Flush()) counters_->forward_device_refused++;
  if (log_) {
    for (const std::string& line : out.events) log_(line);
  }
  if (out.handler) {
    for (const auto& [client, packet] : out.delivered) out.handler(client, packet);
  }
}

void ReferenceServer::Wake() noexcept {
  // Adds 1 to the eventfd, which ends a poll in progress. A wake-up sent between two polls is not
  // lost either, because the counter stays raised until Run reads it.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

}  // namespace halvoro::server
