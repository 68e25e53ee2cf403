// The plug-in's data path as the platform drives it, beside the raw secretbox on the same bytes.
//
// Encapsulate: one IP packet in a platform buffer -> seal -> fragment -> send buffers.
// Decapsulate: one data datagram in a platform buffer -> open -> receive buffer.
// DeliverPacket, DeliverDatagrams: the platform's part of each loop alone (a buffer and a copy).
// EncapsulateBesideRaw, DecapsulateBesideRaw: the plug-in's calls alone, timed in turn with the raw
// calls on the same bytes, so that both figures see the same moment of a shared machine.
// Sizes 64, 512 and 1400 bytes. The plug-in is connected (direct-only) to an in-process reference
// server once, so it holds a real tunnel key; the pump is idle, the calls are made here.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Vellicor/plugin/HVVPNService.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/KeyDerivation.h"
#include "Vellicor/protocol/Sealing.h"
#include "platform/foundation/Console.h"
#include "platform/vpn/MemoryChannelBackend.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnPacketBufferList.h"
#include "platform/vpn/VpnTriggerDetails.h"
#include "server/ReferenceServer.h"

namespace {

using platform::vpn::VpnPacketBuffer;
using platform::vpn::VpnPacketBufferList;

const std::string kPassword = "benchmark password";

struct Tunnel {
  Tunnel() {
    halvoro::server::ServerConfig config;
    config.port = 0;
    config.password = kPassword;
    config.keepAliveInterval = std::chrono::seconds(5);  // keeps the idle tunnel open
    server = std::make_unique<halvoro::server::ReferenceServer>(config);
    server->Start();
    const std::string xml = "<HVVPN-config><port>" + std::to_string(server->Port()) + "</port><password>" + kPassword +
                            "</password><hostname>127.0.0.1</hostname><route>0.0.0.0</route><routeSubnet/>"
                            "<direct>1</direct><macAddress>02:00:00:00:00:01</macAddress></HVVPN-config>";
    channel = platform::vpn::VpnChannel::Create(platform::FromUtf8(xml), std::make_shared<platform::vpn::MemoryChannelBackend>());
    platform::vpn::VpnChannel::ProcessEventAsync(
        service, std::make_shared<platform::vpn::VpnTriggerDetails>(platform::vpn::VpnTriggerKind::Connect, channel));
    key = Vellicor::DeriveTunnelKey(platform::FromUtf8(kPassword));
  }
  std::unique_ptr<halvoro::server::ReferenceServer> server;
  std::shared_ptr<Vellicor::HVVPNService> service = std::make_shared<Vellicor::HVVPNService>();
  std::shared_ptr<platform::vpn::VpnChannel> channel;
  Vellicor::Bytes key;
  platform::ConsoleCapture quiet;  // the echoed keep-alives' lines stay out of the figures
};

Tunnel& Shared() {
  static Tunnel tunnel;
  return tunnel;
}

std::shared_ptr<VpnPacketBuffer> CopyInto(std::shared_ptr<VpnPacketBuffer> buffer, const Vellicor::Bytes& bytes) {
  std::memcpy(buffer->Buffer().data(), bytes.data(), bytes.size());
  buffer->Buffer().Length(static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

// An outgoing IP packet as the platform hands it: in a receive-pool buffer of the MTU's size.
std::shared_ptr<VpnPacketBuffer> Fill(platform::vpn::VpnChannel& channel, const Vellicor::Bytes& bytes) {
  return CopyInto(channel.GetVpnReceivePacketBuffer(), bytes);
}

// A received datagram as the platform hands it: in a send-pool buffer, as the channel's pump does.
std::shared_ptr<VpnPacketBuffer> FillDatagram(platform::vpn::VpnChannel& channel, const Vellicor::Bytes& bytes) {
  return CopyInto(channel.GetVpnSendPacketBuffer(), bytes);
}

// The datagrams of kDistinctPackets sealings of `packet`, numbered 0 to kDistinctPackets - 1. The
// receive loops cycle through them: the duplicate filter drops a packet whose number and nonce
// its slot (number mod 256) holds, so one packet handed in again and again would only time that
// drop; with twice as many numbers as slots, a packet's slot holds another's when it comes again.
constexpr std::size_t kDistinctPackets = 512;
std::vector<std::vector<Vellicor::Bytes>> DistinctSealings(const Vellicor::Bytes& packet, const Vellicor::Bytes& key) {
  std::vector<std::vector<Vellicor::Bytes>> packets;
  for (std::size_t i = 0; i < kDistinctPackets; ++i) {
    packets.push_back(Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(packet, key), static_cast<std::uint16_t>(i)));
  }
  return packets;
}

void Encapsulate(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  VpnPacketBufferList in, out;
  for (auto _ : state) {
    in.Append(Fill(*t.channel, packet));  // the platform hands the packet in its own buffer
    t.service->Encapsulate(t.channel, in, out);
    while (out.Size() > 0) benchmark::DoNotOptimize(out.RemoveAtBegin());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Decapsulate(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  // Every datagram of the packet (a 1400-byte packet seals to 1440 bytes: two fragments).
  const auto sealings = DistinctSealings(packet, t.key);
  std::size_t next = 0;
  VpnPacketBufferList packets, control;
  for (auto _ : state) {
    const auto& datagrams = sealings[next++ % sealings.size()];
    for (const auto& datagram : datagrams) {
      t.service->Decapsulate(t.channel, FillDatagram(*t.channel, datagram), packets, control);
    }
    if (packets.Size() != 1) state.SkipWithError("the packet did not come out");
    while (packets.Size() > 0) benchmark::DoNotOptimize(packets.RemoveAtBegin());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The platform's shares of the two figures: taking a buffer and copying the bytes in, as the loops
// above do before each call, without the call. What is left of each figure is the plug-in's own.
void DeliverPacket(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  for (auto _ : state) benchmark::DoNotOptimize(Fill(*t.channel, packet));
  state.SetItemsProcessed(state.iterations());
}

void DeliverDatagrams(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  const auto datagrams = Vellicor::FragmentSealedPacket(Vellicor::EncryptPayload(packet, t.key), 1);
  for (auto _ : state) {
    for (const auto& datagram : datagrams) benchmark::DoNotOptimize(FillDatagram(*t.channel, datagram));
  }
  state.SetItemsProcessed(state.iterations());
}

void RawSecretboxSeal(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  Vellicor::Bytes out(packet.size() + crypto_secretbox_MACBYTES);
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  for (auto _ : state) {
    crypto_secretbox_easy(out.data(), packet.data(), packet.size(), nonce, t.key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawSecretboxOpen(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  Vellicor::Bytes sealed(packet.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(sealed.data(), packet.data(), packet.size(), nonce, t.key.data());
  Vellicor::Bytes out(packet.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce, t.key.data()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The plug-in's calls timed beside the raw calls, in turn, batch after batch. Each iteration hands
// a batch of packets (or their datagrams) over in the platform's buffers as the channel's pump does.
// Timed: the plug-in's calls, everything they do inside (taking and filling send or receive
// buffers, releasing what they let go of), then as many raw calls on the same bytes. Not timed: the
// platform's own work around them, copying the packets in and dropping the results once sent or
// delivered; only the pump's letting go of each received datagram between two Decapsulate calls
// is in the plug-in's half (a clock read around each call would cost more).
// Batches as the platform makes them: Encapsulate gets what one read of the device held (32 here),
// Decapsulate one datagram at a time, each buffer dropped after its call, so only a few buffers are
// ever filled ahead (4 packets here: 32 would keep 128 KiB of datagrams waiting, which no pump does,
// and time the cache instead of the calls).
// Counters: ns per packet of each half; `ratio`, of the sums, moves with whatever else runs on the
// machine (a busy neighbour slows the plug-in's memory-bound work more than the cipher);
// `fastest_ratio`, of each half's fastest batch, is what the calls cost undisturbed. Both halves
// alternate every few microseconds, so they see the same machine. The reported time is the
// plug-in's half.
constexpr int kEncapsulateBatch = 32;
constexpr int kDecapsulateBatch = 4;

using Clock = std::chrono::steady_clock;

struct BesideRaw {
  using Duration = std::chrono::duration<double, std::nano>;
  int batch;
  Duration ours{0}, raw{0};
  Duration fastestOurs = Duration::max(), fastestRaw = Duration::max();
  void Add(Clock::time_point start, Clock::time_point between, Clock::time_point end) {
    ours += between - start;
    raw += end - between;
    fastestOurs = std::min<Duration>(fastestOurs, between - start);
    fastestRaw = std::min<Duration>(fastestRaw, end - between);
  }
  void Report(benchmark::State& state) const {
    const double packets = static_cast<double>(state.iterations()) * batch;
    state.counters["ours_ns"] = ours.count() / packets;
    state.counters["raw_ns"] = raw.count() / packets;
    state.counters["ratio"] = ours.count() / raw.count();
    // The fastest batch of each half: what the calls cost when nothing else got in the way.
    state.counters["fastest_ratio"] = fastestOurs.count() / fastestRaw.count();
    state.SetItemsProcessed(state.iterations() * batch);
  }
};

void EncapsulateBesideRaw(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  Vellicor::Bytes sealed(packet.size() + crypto_secretbox_MACBYTES);
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  VpnPacketBufferList in, out;
  BesideRaw figures{kEncapsulateBatch};
  for (auto _ : state) {
    for (int i = 0; i < kEncapsulateBatch; ++i) in.Append(Fill(*t.channel, packet));
    const auto start = Clock::now();
    t.service->Encapsulate(t.channel, in, out);
    const auto between = Clock::now();
    for (int i = 0; i < kEncapsulateBatch; ++i) {
      crypto_secretbox_easy(sealed.data(), packet.data(), packet.size(), nonce, t.key.data());
      benchmark::DoNotOptimize(sealed.data());
    }
    const auto end = Clock::now();
    while (out.Size() > 0) benchmark::DoNotOptimize(out.RemoveAtBegin());
    figures.Add(start, between, end);
    state.SetIterationTime(std::chrono::duration<double>(between - start).count());
  }
  figures.Report(state);
}

void DecapsulateBesideRaw(benchmark::State& state) {
  auto& t = Shared();
  const Vellicor::Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
  const auto sealings = DistinctSealings(packet, t.key);
  const std::size_t fragments = sealings[0].size();
  std::size_t next = 0;
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  Vellicor::Bytes sealed(packet.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(sealed.data(), packet.data(), packet.size(), nonce, t.key.data());
  Vellicor::Bytes opened(packet.size());
  std::vector<std::shared_ptr<VpnPacketBuffer>> received(kDecapsulateBatch * fragments);
  VpnPacketBufferList packets, control;
  BesideRaw figures{kDecapsulateBatch};
  for (auto _ : state) {
    for (std::size_t i = 0; i < received.size(); i += fragments) {
      const auto& datagrams = sealings[next++ % sealings.size()];
      for (std::size_t f = 0; f < fragments; ++f) received[i + f] = FillDatagram(*t.channel, datagrams[f]);
    }
    const auto start = Clock::now();
    for (auto& datagram : received) {
      t.service->Decapsulate(t.channel, datagram, packets, control);
      datagram.reset();  // the pump lets go of each datagram after the call (timed: a clock read costs more)
    }
    const auto between = Clock::now();
    for (int i = 0; i < kDecapsulateBatch; ++i) {
      benchmark::DoNotOptimize(
          crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce, t.key.data()));
    }
    const auto end = Clock::now();
    if (packets.Size() != kDecapsulateBatch) state.SkipWithError("a packet did not come out");
    while (packets.Size() > 0) benchmark::DoNotOptimize(packets.RemoveAtBegin());
    figures.Add(start, between, end);
    state.SetIterationTime(std::chrono::duration<double>(between - start).count());
  }
  figures.Report(state);
}

}  // namespace

BENCHMARK(RawSecretboxSeal)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(Encapsulate)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(RawSecretboxOpen)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(Decapsulate)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(EncapsulateBesideRaw)->Arg(64)->Arg(512)->Arg(1400)->UseManualTime();
BENCHMARK(DecapsulateBesideRaw)->Arg(64)->Arg(512)->Arg(1400)->UseManualTime();
BENCHMARK(DeliverPacket)->Arg(1400);
BENCHMARK(DeliverDatagrams)->Arg(1400);
BENCHMARK_MAIN();
