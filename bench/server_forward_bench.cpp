// Forwarded datagrams per second through the server's receive path into a sink device: 1 shard
// against N in the same run, with 100 and 10,000 authenticated sessions, each datagram a sealed
// 100-byte IP packet in one fragment.
//
//   in-process  feeder threads (one per shard) hand the datagrams to ReferenceServer::Receive in
//               batches of 32, each feeding the sessions of one shard: the cost of opening,
//               checking, translating and handing over, with the shards' locks and nothing of the
//               kernel
//   loopback    generator threads send them over loopback UDP from the sessions' forged
//               source addresses (raw sockets, sendmmsg, 64 per call; root only) to the
//               server's port, which the shards read with recvmmsg: the whole receive path, the
//               kernel's steering included, sharing the machine's cores with the generators
//
// Usage: server_forward_bench [--seconds S] [--shards N] [--generators G (default N)]; prints a markdown table and the ratios
// N shards / 1 shard and 10,000 / 100 sessions (per-datagram cost). Every load loop is bounded by
// the time given. BENCH_DEBUG=1 prints each run's server counters on standard error (a run that
// forwards nothing says why there).
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Vellicor/protocol/Bodies.h"
#include "Vellicor/protocol/Framing.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Sealing.h"
#include "linuxnet/Checksum.h"
#include "linuxnet/ReusePortSteering.h"
#include "server/ReferenceServer.h"
#include "server/ServerStatus.h"

namespace {

using halvoro::linuxnet::Endpoint;
using halvoro::server::ReferenceServer;
using halvoro::server::ServerConfig;
using Vellicor::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char16_t* kPassword = u"bench password, not a secret";
constexpr const char* kPasswordUtf8 = "bench password, not a secret";
constexpr const char16_t* kMacHash = u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0";

// Counts what the server forwards; takes writes from every shard at once.
class SinkDevice final : public halvoro::server::PacketDevice {
 public:
  bool ReadBatch(platform::PacketBatch&, std::size_t, std::chrono::milliseconds timeout) override {
    const auto until = Clock::now() + timeout;
    while (!closed_.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !closed_.load();
  }
  bool Write(Vellicor::ByteView) override {
    written_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void Close() override { closed_.store(true); }
  std::uint64_t Written() const { return written_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> written_{0};
};

// A UDP packet of 100 bytes in all from the client's inner address.
Bytes InnerPacket() {
  Bytes packet(100, 0x5A);
  packet[0] = 0x45;
  packet[2] = 0;
  packet[3] = 100;
  packet[6] = packet[7] = 0;
  packet[8] = 64;
  packet[9] = 17;
  const std::uint8_t source[] = {172, 26, 24, 1}, destination[] = {192, 0, 2, 80};
  std::memcpy(&packet[12], source, 4);
  std::memcpy(&packet[16], destination, 4);
  packet[10] = packet[11] = 0;
  const std::uint16_t checksum = halvoro::linuxnet::InternetChecksum(std::span(packet).first(20));
  packet[10] = static_cast<std::uint8_t>(checksum >> 8);
  packet[11] = static_cast<std::uint8_t>(checksum);
  packet[20 + 6] = packet[20 + 7] = 0;  // UDP checksum: none
  return packet;
}

// Sessions in 127.3.0.0/16 (nothing of this machine is bound there), one per endpoint.
Endpoint SessionEndpoint(std::size_t i) {
  return Endpoint{0x7F030000u | static_cast<std::uint32_t>(i / 50), static_cast<std::uint16_t>(20000 + i % 50)};
}

struct Figures {
  double perSecond = 0;
};

class Bench {
 public:
  Bench(std::size_t shards, std::size_t sessions) : key_(Vellicor::DeriveTunnelKey(kPassword)) {
    ServerConfig config;
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.password = kPasswordUtf8;
    config.shards = shards;
    config.clientPool = "10.64.0.0/16";
    config.maxSessions = sessions + 16;
    config.maxPendingSessions = sessions + 16;
    config.maxSessionsPerSource = 64;
    config.allowLocalAddresses = true;
    server_ = std::make_unique<ReferenceServer>(std::move(config));
    auto sink = std::make_unique<SinkDevice>();
    sink_ = sink.get();
    server_->SetPacketDevice(std::move(sink));
    server_->Start();
    const Bytes inner = InnerPacket();
    for (std::size_t i = 0; i < sessions; ++i) {
      const Endpoint from = SessionEndpoint(i);
      server_->Receive(from, Vellicor::BuildSealedPacket(Vellicor::PacketCode::AuthRequest,
                                                         Vellicor::ClientAuthRequest(kMacHash), key_));
      // Two packets a session, sent in turn: the server drops a packet that arrives again while
      // its slot of the duplicate filter (number mod 256) still holds it, so the two share one
      // slot under different numbers (0 and 256) and each arrival replaces the other.
      for (const std::uint16_t number : {std::uint16_t{0}, std::uint16_t{256}}) {
        Vellicor::ForEachFragment(Vellicor::EncryptPayload(inner, key_), number, [&](Vellicor::ByteView d) {
          datagrams_.push_back({from, Bytes(d.begin(), d.end())});
        });
      }
    }
    if (server_->AuthenticatedClients().size() != sessions) {
      const auto counters = server_->Counters();
      std::fprintf(stderr,
                   "server_forward_bench: %zu shards: only %zu of %zu sessions authenticated (refused %llu, replayed %llu, "
                   "pool exhausted %llu, failed %llu)\n",
                   shards, server_->AuthenticatedClients().size(), sessions,
                   static_cast<unsigned long long>(counters.sessions_refused),
                   static_cast<unsigned long long>(counters.auth_replayed),
                   static_cast<unsigned long long>(counters.pool_exhausted),
                   static_cast<unsigned long long>(counters.auth_failed));
      std::exit(1);
    }
  }
  ~Bench() {
    if (std::getenv("BENCH_DEBUG")) std::fprintf(stderr, "%s\n", halvoro::server::CollectServerStatus(*server_, false)["counters"].dump().c_str());
    server_->Stop();
  }

  Figures InProcess(std::chrono::duration<double> seconds) {
    const std::size_t shards = server_->ShardCount();
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    const std::uint64_t before = sink_->Written();
    const auto start = Clock::now();
    for (std::size_t f = 0; f < shards; ++f) {
      feeders.emplace_back([&, f] {
        // Batches of 32, as the shard's I/O thread reads them.
        std::vector<halvoro::linuxnet::ReceivedDatagram> mine;
        for (const Datagram& d : datagrams_) {
          if (halvoro::linuxnet::ShardOfClient(d.from, shards) == f) mine.push_back({d.bytes, d.from});
        }
        constexpr std::size_t kBatch = 32;
        while (!stop.load(std::memory_order_relaxed) && !mine.empty()) {
          for (std::size_t at = 0; at < mine.size() && !stop.load(std::memory_order_relaxed); at += kBatch) {
            server_->Receive(std::span(mine).subspan(at, std::min(kBatch, mine.size() - at)));
          }
        }
      });
    }
    std::this_thread::sleep_for(seconds);
    stop.store(true);
    for (auto& feeder : feeders) feeder.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(sink_->Written() - before) / elapsed};
  }

  // Nothing when no raw socket can be had (not root). `generators` threads send at once, each
  // with a raw socket of its own.
  std::optional<Figures> Loopback(std::chrono::duration<double> seconds, std::size_t generators) {
    const int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (probe < 0) return std::nullopt;
    ::close(probe);
    // Every datagram with its own IPv4 and UDP header (UDP checksum 0: none).
    std::vector<Bytes> frames;
    for (const Datagram& d : datagrams_) {
      Bytes frame(28 + d.bytes.size(), 0);
      frame[0] = 0x45;
      const auto total = static_cast<std::uint16_t>(frame.size());
      frame[2] = static_cast<std::uint8_t>(total >> 8);
      frame[3] = static_cast<std::uint8_t>(total);
      frame[8] = 64;
      frame[9] = IPPROTO_UDP;
      const std::uint32_t source = d.from.address, destination = 0x7F000001u;
      for (int i = 0; i < 4; ++i) {
        frame[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
        frame[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
      }
      const std::uint16_t udpLength = static_cast<std::uint16_t>(8 + d.bytes.size());
      frame[20] = static_cast<std::uint8_t>(d.from.port >> 8);
      frame[21] = static_cast<std::uint8_t>(d.from.port);
      frame[22] = static_cast<std::uint8_t>(server_->Port() >> 8);
      frame[23] = static_cast<std::uint8_t>(server_->Port());
      frame[24] = static_cast<std::uint8_t>(udpLength >> 8);
      frame[25] = static_cast<std::uint8_t>(udpLength);
      std::memcpy(frame.data() + 28, d.bytes.data(), d.bytes.size());
      frames.push_back(std::move(frame));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001u);
    const std::uint64_t before = sink_->Written();
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(seconds);
    std::vector<std::thread> threads;
    for (std::size_t g = 0; g < generators; ++g) {
      threads.emplace_back([&, g] {
        const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        constexpr std::size_t kPerCall = 64;
        std::vector<mmsghdr> messages(kPerCall);
        std::vector<iovec> vectors(kPerCall);
        std::size_t next = g * frames.size() / generators;
        while (Clock::now() < until) {
          for (std::size_t i = 0; i < kPerCall; ++i) {
            const Bytes& frame = frames[(next + i) % frames.size()];
            vectors[i] = {const_cast<std::uint8_t*>(frame.data()), frame.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
          }
          const int sent = sendmmsg(raw, messages.data(), kPerCall, 0);
          if (sent > 0) next += static_cast<std::size_t>(sent);
        }
        ::close(raw);
      });
    }
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what is still queued is not counted
    return Figures{static_cast<double>(sink_->Written() - before) / elapsed};
  }

 private:
  struct Datagram {
    Endpoint from;
    Bytes bytes;
  };
  Bytes key_;
  std::unique_ptr<ReferenceServer> server_;
  SinkDevice* sink_ = nullptr;
  std::vector<Datagram> datagrams_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  std::size_t shards = std::max(2u, std::thread::hardware_concurrency());
  std::size_t generators = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--shards") shards = std::stoul(argv[i + 1]);
    if (flag == "--generators") generators = std::stoul(argv[i + 1]);
  }
  if (generators == 0) generators = shards;
  const std::chrono::duration<double> window(seconds);
  struct Row {
    std::string mode;
    std::size_t sessions;
    double one = 0, many = 0;
  };
  std::vector<Row> rows;
  for (const char* mode : {"in-process", "loopback"}) {
    for (const std::size_t sessions : {std::size_t{100}, std::size_t{10000}}) {
      Row row{mode, sessions};
      bool skipped = false;
      for (const std::size_t count : {std::size_t{1}, shards}) {
        Bench bench(count, sessions);
        double figure = 0;
        if (std::string(mode) == "in-process") {
          figure = bench.InProcess(window).perSecond;
        } else if (const auto loopback = bench.Loopback(window, generators)) {
          figure = loopback->perSecond;
        } else {
          skipped = true;
        }
        (count == 1 ? row.one : row.many) = figure;
      }
      if (skipped) {
        std::printf("loopback: needs root (a raw socket); skipped\n");
        break;
      }
      rows.push_back(row);
    }
  }
  std::printf("%zu cores; loopback: %zu generator threads\n\n", static_cast<std::size_t>(std::thread::hardware_concurrency()),
              generators);
  std::printf("| mode | sessions | 1 shard, datagrams/s | %zu shards, datagrams/s | ratio |\n|---|---:|---:|---:|---:|\n",
              shards);
  for (const Row& row : rows) {
    std::printf("| %s | %zu | %.0f | %.0f | %.2f |\n", row.mode.c_str(), row.sessions, row.one, row.many,
                row.one > 0 ? row.many / row.one : 0.0);
  }
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
    if (rows[i].mode != rows[i + 1].mode) continue;
    std::printf("%s: cost per datagram at %zu sessions / at %zu, 1 shard: %.2f, %zu shards: %.2f\n", rows[i].mode.c_str(),
                rows[i + 1].sessions, rows[i].sessions, rows[i].one / rows[i + 1].one, shards,
                rows[i].many / rows[i + 1].many);
  }
  return 0;
}
