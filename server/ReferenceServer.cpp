#include "server/ReferenceServer.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "Vellicor/protocol/KeyDerivation.h"
#include "linuxnet/ReusePortSteering.h"
#include "server/LocalAddresses.h"
#include "server/SegmentationSendOrder.h"
#include "server/SendStage.h"
#include "server/ServerTunDevice.h"

namespace halvoro::server {

using Vellicor::ByteView;

namespace {

// Packets read from the packet device per batch, and how long one read waits (Stop wakes it).
constexpr std::size_t kDeviceBatch = 64;
constexpr std::chrono::milliseconds kDeviceWait{1000};

std::size_t Share(std::size_t total, std::size_t shards) { return std::max<std::size_t>(1, (total + shards - 1) / shards); }

// Raises a configured 0 to 1 for the three session counts, so that no setting leaves room for
// nobody. The pending timeout and the reassembly bytes pass through unchanged.
SessionLimits LimitsOf(const ServerConfig& config) {
  SessionLimits limits;
  limits.maxAuthenticated = std::max<std::size_t>(config.maxSessions, 1);
  limits.maxPending = std::max<std::size_t>(config.maxPendingSessions, 1);
  limits.perSource = std::max<std::size_t>(config.maxSessionsPerSource, 1);
  limits.pendingLifetime = config.pendingTimeout;
  limits.reassembly.maxStoredBytes = config.sessionReassemblyBytes;
  return limits;
}

// A shard's settings: the server's, with the pending cap and the reassembly total divided among
// `shards` (the cap on authenticated sessions is counted across them).
ServerConfig ShardConfig(const ServerConfig& config, std::size_t shards) {
  ServerConfig shard = config;
  shard.password.clear();
  shard.maxPendingSessions = Share(config.maxPendingSessions, shards);
  shard.totalReassemblyBytes = Share(config.totalReassemblyBytes, shards);
  return shard;
}

}  // namespace

std::size_t ReferenceServer::ShardsFor(const ServerConfig& config) {
  if (config.shards != 0) return config.shards;
  return std::max(1u, std::thread::hardware_concurrency());
}

ReferenceServer::ReferenceServer(ServerConfig config, EventLog log)
    : config_(std::move(config)),
      key_(Vellicor::DeriveTunnelKeyFromUtf8(config_.password)),
      shared_(config_, key_, std::move(log)) {
  sodium_memzero(config_.password.data(), config_.password.size());
  config_.password.clear();
  const std::size_t count = ShardsFor(config_);
  const ServerConfig shardConfig = ShardConfig(config_, count);
  SessionLimits limits = LimitsOf(shardConfig);
  if (count > 1) limits.authenticatedInAll = &shared_.authenticated;
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>(shared_, i, shardConfig, limits));
}

ReferenceServer::~ReferenceServer() {
  Stop();
  shards_.clear();
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
}

void ReferenceServer::Start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (running_.load()) return;
  const linuxnet::Endpoint listen = linuxnet::Endpoint::Parse(config_.listenAddress, config_.port);
  if (config_.directPort && config_.directAddress.empty() && listen.address == 0) {
    throw std::invalid_argument("a direct endpoint on 0.0.0.0 needs the address to offer (directAddress)");
  }
  OpenPacketDevice();
  try {
    BindShards(listen);
  } catch (...) {
    for (auto& shard : shards_) shard->Close();
    {
      std::lock_guard lock(shared_.targetsMutex);
      shared_.device.reset();
    }
    pool_.reset();
    throw;
  }
  for (auto& shard : shards_) shard->StartThread();
  running_.store(true);
  std::shared_ptr<PacketDevice> device;
  {
    std::lock_guard lock(shared_.targetsMutex);
    device = shared_.device;
  }
  if (device) {
    for (std::size_t lane = 0; lane < device->ReadLanes(); ++lane) {
      deviceThreads_.emplace_back([this, device, lane] { RunDeviceReader(device, lane); });
    }
  }
  AnnounceStart(listen);
}

void ReferenceServer::OpenPacketDevice() {
  if (config_.clientPool.empty()) {
    if (!config_.tunName.empty()) throw std::invalid_argument("forwarding through a TUN device needs a client pool");
    std::lock_guard lock(shared_.targetsMutex);
    shared_.device.reset();
    return;
  }
  if (config_.echo) throw std::invalid_argument("echo mode and forwarding exclude each other");
  AddressPool pool(ParseIpv4Prefix(config_.clientPool));
  {
    std::lock_guard lock(shared_.targetsMutex);
    if (!shared_.device) {
      if (config_.tunName.empty()) throw std::invalid_argument("forwarding needs a TUN device name");
      shared_.device = OpenServerTunDevice(config_.tunName, pool, shards_.size());
    }
  }
  pool_ = std::make_unique<ClientPool>(std::move(pool));
  const std::vector<std::uint32_t> localAddresses = ReadLocalIpv4Addresses();
  for (auto& shard : shards_) {
    shard->SetPool(pool_.get());
    shard->SetLocalAddresses(localAddresses);
  }
}

// The shards' sockets join each port's group in shard order, and the group is steered by client
// endpoint. With one shard the sockets are plain: a port another socket holds fails the bind.
void ReferenceServer::BindShards(const linuxnet::Endpoint& listen) {
  const bool shared = shards_.size() > 1;
  linuxnet::Endpoint main = listen;
  std::optional<linuxnet::Endpoint> direct;
  if (config_.directPort) direct = linuxnet::Endpoint{listen.address, *config_.directPort};
  if (shared) {
    // A port held by another socket (without SO_REUSEPORT) must fail as it does for one shard, and
    // port 0 must become one port for all shards: plain sockets take the ports first.
    const linuxnet::UdpSocket mainProbe = linuxnet::UdpSocket::Bind(main);
    main.port = mainProbe.LocalEndpoint().port;
    if (direct) {
      const linuxnet::UdpSocket directProbe = linuxnet::UdpSocket::Bind(*direct);
      direct->port = directProbe.LocalEndpoint().port;
    }
  }
  for (auto& shard : shards_) shard->Bind(main, direct, shared);
  if (shared) {
    linuxnet::SteerByClient(shards_.front()->MainSocket().fd(), shards_.size());
    if (direct) linuxnet::SteerByClient(shards_.front()->DirectSocket().fd(), shards_.size());
  }
  port_.store(shards_.front()->MainSocket().LocalEndpoint().port);
  shared_.directPort.store(direct ? shards_.front()->DirectSocket().LocalEndpoint().port : 0);
}

void ReferenceServer::AnnounceStart(const linuxnet::Endpoint& listen) {
  std::string line = "listening on " + listen.AddressText() + ":" + std::to_string(Port());
  if (const auto direct = DirectPort()) {
    line += ", direct endpoint on port " + std::to_string(*direct);
    if (shared_.directSilent.load()) line += " (silent)";
  }
  if (shards_.size() > 1) line += ", " + std::to_string(shards_.size()) + " shards";
  if (pool_) {
    line += "; forwarding through " + (config_.tunName.empty() ? std::string("a packet device") :
                                                                 "TUN device " + config_.tunName) +
            " (" + Ipv4Text(pool_->ServerAddress()) + "), client pool " + pool_->Prefix().ToString() + " (" +
            std::to_string(pool_->Capacity()) + " addresses); clients reach " +
            (config_.allowClientToClient ? "each other, " : "") +
            (config_.allowLocalAddresses ? "this machine's addresses, " : "") + "the tunnel address " +
            Ipv4Text(pool_->ServerAddress()) + " and the networks routed beyond it";
  }
  Outcome out;
  out.Event(std::move(line));
  shards_.front()->Finish(out);
}

void ReferenceServer::Stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!running_.load()) return;
  // Every shard's thread ends and its clients get the disconnect signal; the sockets stay open
  // until the device reader, which sends through the first shard's, has ended too.
  for (auto& shard : shards_) shard->StopThread();
  std::shared_ptr<PacketDevice> device;
  {
    std::lock_guard lock(shared_.targetsMutex);
    device = shared_.device;
  }
  Outcome out;
  if (device) {
    // Wakes the reader, removes the route and the device. The reader thread only ends after that.
    try {
      device->Close();
    } catch (const std::exception& e) {
      out.Event(e.what());
    }
  }
  for (auto& thread : deviceThreads_) thread.join();
  deviceThreads_.clear();
  for (auto& shard : shards_) shard->Close();
  {
    std::lock_guard lock(shared_.targetsMutex);
    shared_.device.reset();
  }
  pool_.reset();  // the shards let go of it when they closed
  port_.store(0);
  shared_.directPort.store(0);
  running_.store(false);
  out.Event("stopped");
  shards_.front()->Finish(out);
}

void ReferenceServer::SetPacketDevice(std::unique_ptr<PacketDevice> device) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (running_.load()) throw std::logic_error("the packet device is set before Start");
  std::lock_guard lock(shared_.targetsMutex);
  shared_.device = std::move(device);
}

std::optional<std::uint16_t> ReferenceServer::DirectPort() const noexcept {
  const std::uint16_t port = shared_.directPort.load();
  if (port == 0) return std::nullopt;
  return port;
}

ServerCounters ReferenceServer::Counters() const noexcept {
  ServerCounters sum;
  for (const auto& shard : shards_) AddCounters(sum, shard->Counters().Snapshot());
  return sum;
}

void ReferenceServer::SetPacketHandler(PacketHandler handler) {
  std::lock_guard lock(shared_.targetsMutex);
  shared_.packetHandler = std::move(handler);
  shared_.deliverAll.store(static_cast<bool>(shared_.packetHandler));
}

Shard& ReferenceServer::ShardOf(const linuxnet::Endpoint& client) const {
  return *shards_[linuxnet::ShardOfClient(client, shards_.size())];
}

std::size_t ReferenceServer::ShardOfPoolAddress(std::uint32_t address) const noexcept {
  return pool_ ? pool_->ShardOf(address).value_or(0) : 0;
}

// Calls by endpoint look in every shard: the kernel steers a client by the bytes of its
// datagrams, which for a datagram with IP options need not match ShardOfClient.
std::optional<std::uint32_t> ReferenceServer::ClientAddress(const linuxnet::Endpoint& client) const {
  for (const auto& shard : shards_) {
    if (auto address = shard->ClientAddress(client)) return *address;
  }
  return std::nullopt;
}

bool ReferenceServer::IsAuthenticated(const linuxnet::Endpoint& client) const {
  for (const auto& shard : shards_) {
    if (const auto authenticated = shard->IsAuthenticated(client)) return *authenticated;
  }
  return false;
}

std::vector<linuxnet::Endpoint> ReferenceServer::AuthenticatedClients() const {
  std::vector<linuxnet::Endpoint> clients;
  for (const auto& shard : shards_) shard->AddAuthenticatedClients(clients);
  std::sort(clients.begin(), clients.end());
  return clients;
}

std::vector<SessionSnapshot> ReferenceServer::Sessions() const {
  return Sessions(std::nullopt, static_cast<std::size_t>(-1));
}

// Each shard gives its first `limit` sessions after `after`; the first `limit` of them all, in
// endpoint order, are the page.
std::vector<SessionSnapshot> ReferenceServer::Sessions(std::optional<linuxnet::Endpoint> after, std::size_t limit) const {
  const auto now = SteadyClock::now();
  std::vector<SessionSnapshot> snapshots;
  for (const auto& shard : shards_) shard->AddSessions(after, limit, now, snapshots);
  if (shards_.size() > 1) {
    std::sort(snapshots.begin(), snapshots.end(),
              [](const SessionSnapshot& a, const SessionSnapshot& b) { return a.client < b.client; });
    if (snapshots.size() > limit) snapshots.resize(limit);
  }
  return snapshots;
}

std::size_t ReferenceServer::SessionCount() const {
  std::size_t count = 0;
  for (const auto& shard : shards_) count += shard->SessionCount();
  return count;
}

std::size_t ReferenceServer::UnfinishedPacketBytes() const {
  std::size_t bytes = 0;
  for (const auto& shard : shards_) bytes += shard->UnfinishedPacketBytes();
  return bytes;
}

bool ReferenceServer::SendDisconnect(const linuxnet::Endpoint& client) {
  return std::any_of(shards_.begin(), shards_.end(), [&](const auto& shard) { return shard->SendDisconnect(client); });
}

bool ReferenceServer::SendData(const linuxnet::Endpoint& client, ByteView ipPacket) {
  return std::any_of(shards_.begin(), shards_.end(), [&](const auto& shard) { return shard->SendData(client, ipPacket); });
}

bool ReferenceServer::SendKeepAlive(const linuxnet::Endpoint& client) {
  return std::any_of(shards_.begin(), shards_.end(), [&](const auto& shard) { return shard->SendKeepAlive(client); });
}

void ReferenceServer::Receive(const linuxnet::Endpoint& from, ByteView datagram, bool viaDirect) {
  ShardOf(from).Receive(from, datagram, viaDirect);
}

void ReferenceServer::Receive(std::span<const linuxnet::ReceivedDatagram> datagrams, bool viaDirect) {
  if (shards_.size() == 1) {
    shards_.front()->ReceiveBatch(datagrams, viaDirect);
    return;
  }
  std::vector<std::vector<linuxnet::ReceivedDatagram>> byShard(shards_.size());
  for (const auto& datagram : datagrams) byShard[linuxnet::ShardOfClient(datagram.from, shards_.size())].push_back(datagram);
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    if (!byShard[i].empty()) shards_[i]->ReceiveBatch(byShard[i], viaDirect);
  }
}

// --- device reader thread ------------------------------------------------------------------------

void ReferenceServer::RunDeviceReader(const std::shared_ptr<PacketDevice>& device, std::size_t lane) {
  platform::PacketBatch batch;  // cleared, not freed, between reads: its arena is reused
  std::vector<ForwardRoute> routes;
  Outcome out;
  // Its datagrams leave through one shard's sockets (all are bound to the same ports), sent on a
  // thread of their own when the server runs pipelined; joined before this reader ends, so before
  // Stop closes the sockets.
  Shard& sender = *shards_[lane % shards_.size()];
  SendStage sends(sender, config_.pipelined.value_or(platform::ParallelBatch::MachineHasSpareCores()));
  for (;;) {
    batch.Clear();
    try {
      if (!device->ReadBatchFrom(lane, batch, kDeviceBatch, kDeviceWait)) return;  // closed by Stop
    } catch (const std::exception& e) {
      out.Event(std::string("reading from the packet device failed: ") + e.what() +
                "; nothing is forwarded to clients any more");
      sender.Finish(out);
      return;
    }
    ForwardToClients(batch, routes, out);
    OrderForSegmentation(out.toMain);
    OrderForSegmentation(out.toDirect);
    sends.Send(out);
    sender.Finish(out);
    out.Clear();
  }
}

// Network -> clients, one device read at a time (a reader per lane of the device): translated
// without a lock, looked up under the lock of each shard that holds a destination (the pool says
// which, without its lock), sealed without a lock again. The reader's caller sends the datagrams
// through one shard's sockets (every shard's are bound to the same ports); the sockets stay open
// until Stop has joined the readers.
void ReferenceServer::ForwardToClients(platform::PacketBatch& packets, std::vector<ForwardRoute>& routes, Outcome& out) {
  DataPath& data = shards_.front()->Data();
  if (!data.TranslateToClients(packets, routes)) return;
  std::vector<bool> involved(shards_.size(), false);
  for (ForwardRoute& route : routes) {
    if (route.step == ForwardRoute::Step::Drop) continue;
    route.shard = ShardOfPoolAddress(route.destination);
    involved[route.shard] = true;
  }
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    if (involved[i]) shards_[i]->LookUpClients(routes);
  }
  data.SealToClients(packets, routes, out);
}

}  // namespace halvoro::server
