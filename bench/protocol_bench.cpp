// The per-packet cost of the protocol, beside the raw libsodium calls on the same bytes.
//
// Send:    1400-byte IP packet -> seal (nonce + secretbox) -> two data datagrams copied into
//          send buffers. Compared with crypto_secretbox_easy alone and with randombytes_buf +
//          crypto_secretbox_easy (the naive per-packet nonce).
// Receive: the two datagrams -> header parse -> reassembly table -> open -> IP packet. Compared
//          with crypto_secretbox_open_easy alone on the same sealed bytes.
// Overhead_MssClamp*: the MSS clamp that the client's data path runs on every packet both ways.
// The "Into" variants reuse caller buffers (what a data path can do); the plain variants allocate
// the result vectors as EncryptPayload / DecryptPayload / AddFragment return them.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/InternetChecksum.h"
#include "Vellicor/protocol/NonceSource.h"
#include "Vellicor/protocol/Reassembly.h"
#include "Vellicor/protocol/Sealing.h"
#include "Vellicor/protocol/Sodium.h"
#include "Vellicor/protocol/TcpMssClamp.h"

namespace {

using Vellicor::Bytes;
using Vellicor::ByteView;

// Seals to 1440 bytes, which travel as two datagrams; SendBuffers has room for no more than two,
// so a larger size needs a look there first.
constexpr std::size_t kPacketSize = 1400;

// The input the benchmarks share. The order of the steps matters: libsodium is initialised before
// random bytes are drawn, sealing needs the key and packet, and the datagrams are cut from that
// same sealed packet, so the receive benchmarks open exactly the bytes that the raw open does.
struct Fixture {
  Fixture() {
    Vellicor::InitializeSodium();
    key.resize(32);
    randombytes_buf(key.data(), key.size());
    packet.resize(kPacketSize);
    randombytes_buf(packet.data(), packet.size());
    randombytes_buf(nonce.data(), nonce.size());
    sealed = Vellicor::EncryptPayload(packet, key);
    datagrams = Vellicor::FragmentSealedPacket(sealed, 0x1234);
  }
  Bytes key;
  Bytes packet;
  // For Raw_SecretboxSeal alone; the sealed packet carries its own nonce in its first 24 bytes.
  std::array<std::uint8_t, 24> nonce{};
  Bytes sealed;
  std::vector<Bytes> datagrams;
};

// Built on the first call. Each benchmark calls this before its loop, so the setup stays out of
// the timing.
Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

// Send buffers as the platform hands them out: fixed capacity, the datagram copied in.
struct SendBuffers {
  std::array<std::array<std::uint8_t, 1500>, 2> buffers{};
  std::array<std::size_t, 2> lengths{};
};

// The baseline for sealing: one fixed nonce serves for every iteration, so only the cipher and tag
// are timed. The output is 1416 bytes, tag and ciphertext without the nonce.
void Raw_SecretboxSeal(benchmark::State& state) {
  auto& d = Data();
  Bytes out(kPacketSize + crypto_secretbox_MACBYTES);
  for (auto _ : state) {
    crypto_secretbox_easy(out.data(), d.packet.data(), d.packet.size(), d.nonce.data(), d.key.data());
    // Lets the pointer escape; ClobberMemory then makes the compiler assume that the bytes behind
    // it are read, so the sealing's writes cannot be dropped as dead.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts the 1400 plaintext bytes, not the 1440 sealed ones, as the other benchmarks that report
  // a rate do, so the rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(Raw_SecretboxSeal);

// The same seal with a new random nonce for each packet; the difference from Raw_SecretboxSeal is
// the price of randombytes_buf.
void Raw_RandomNonceAndSecretboxSeal(benchmark::State& state) {
  auto& d = Data();
  Bytes out(kPacketSize + crypto_secretbox_MACBYTES);
  std::array<std::uint8_t, 24> nonce{};
  for (auto _ : state) {
    randombytes_buf(nonce.data(), nonce.size());
    crypto_secretbox_easy(out.data(), d.packet.data(), d.packet.size(), nonce.data(), d.key.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(Raw_RandomNonceAndSecretboxSeal);

void Ours_SealAndFragment(benchmark::State& state) {
  auto& d = Data();
  SendBuffers send;
  for (auto _ : state) {
    // A new vector for each packet, whose allocation is part of this figure;
    // Ours_SealAndFragmentInto leaves it out.
    const Bytes sealed = Vellicor::EncryptPayload(d.packet, d.key);
    std::size_t n = 0;
    Vellicor::ForEachFragment(sealed, 0x1234, [&](ByteView datagram) {
      std::memcpy(send.buffers[n].data(), datagram.data(), datagram.size());
      // n is both the count so far and the next free buffer: the two datagrams land in 0 and 1,
      // and the next packet starts again at 0.
      send.lengths[n++] = datagram.size();
    });
    benchmark::DoNotOptimize(send.buffers.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(Ours_SealAndFragment);

void Ours_SealAndFragmentInto(benchmark::State& state) {
  auto& d = Data();
  SendBuffers send;
  // Allocated once, outside the timing, at exactly the size EncryptPayloadInto insists on.
  Bytes sealed(Vellicor::SealedSize(kPacketSize));
  for (auto _ : state) {
    Vellicor::EncryptPayloadInto(d.packet, d.key, sealed);
    const std::size_t count = Vellicor::FragmentCount(sealed.size());
    for (std::size_t i = 0; i < count; ++i) {
      send.lengths[i] = Vellicor::WriteFragmentDatagram(sealed, 0x1234, i, send.buffers[i]);
    }
    benchmark::DoNotOptimize(send.buffers.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(Ours_SealAndFragmentInto);

void Raw_SecretboxOpen(benchmark::State& state) {
  auto& d = Data();
  Bytes out(kPacketSize);
  for (auto _ : state) {
    // The box starts after the 24-byte nonce and is 1416 bytes long; the nonce is read from the
    // front of the same buffer.
    const int result = crypto_secretbox_open_easy(out.data(), d.sealed.data() + 24, d.sealed.size() - 24,
                                                  d.sealed.data(), d.key.data());
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(Raw_SecretboxOpen);

// Every iteration feeds the same packet number again. That works because completing a packet
// removes its entry, so the next iteration starts a new one.
void Ours_ReassembleAndOpen(benchmark::State& state) {
  auto& d = Data();
  Vellicor::ReassemblyTable table;
  std::int64_t now = 0;
  for (auto _ : state) {
    std::optional<Bytes> assembled;
    for (const Bytes& datagram : d.datagrams) {
      const auto fragment = Vellicor::ParseDataFragment(datagram);
      // Each call overwrites the previous result: the first datagram leaves it empty and the
      // second fills it, which the dereference below depends on. Time moves one 100 ns tick per
      // datagram, so an entry is one tick old when it completes, far from the 1 s age limit.
      assembled = table.AddFragment(++now, fragment->packetNumber, fragment->index, fragment->count, fragment->bytes);
    }
    const Bytes packet = Vellicor::DecryptPayload(*assembled, d.key);
    benchmark::DoNotOptimize(packet.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(Ours_ReassembleAndOpen);

void Ours_ReassembleAndOpenInto(benchmark::State& state) {
  auto& d = Data();
  Vellicor::ReassemblyTable table;
  Bytes assembled;
  // Larger than the 1400 bytes needed, which DecryptPayloadInto allows; its return value, not this
  // size, tells the packet's length.
  Bytes packet(1500);
  std::int64_t now = 0;
  for (auto _ : state) {
    bool complete = false;
    for (const Bytes& datagram : d.datagrams) {
      const auto fragment = Vellicor::ParseDataFragment(datagram);
      complete = table.AddFragment(++now, fragment->packetNumber, fragment->index, fragment->count, fragment->bytes,
                                   assembled);
    }
    // Only the last datagram's result is left in complete, and that is the one that must finish
    // the packet.
    if (!complete) state.SkipWithError("packet did not complete");
    const std::size_t length = Vellicor::DecryptPayloadInto(assembled, d.key, packet);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(Ours_ReassembleAndOpenInto);

// The protocol's own share of each path, without the cipher: what the ratios above are made of.
void Overhead_NonceAndFragment(benchmark::State& state) {
  auto& d = Data();
  SendBuffers send;
  // A copy, because the loop overwrites the nonce in the first 24 bytes; doing that to the shared
  // packet would make it fail to open in the other benchmarks.
  Bytes sealed = d.sealed;
  for (auto _ : state) {
    Vellicor::FillNonce(std::span<std::uint8_t, 24>(sealed.data(), 24));
    const std::size_t count = Vellicor::FragmentCount(sealed.size());
    for (std::size_t i = 0; i < count; ++i) {
      send.lengths[i] = Vellicor::WriteFragmentDatagram(sealed, 0x1234, i, send.buffers[i]);
    }
    benchmark::DoNotOptimize(send.buffers.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Overhead_NonceAndFragment);

// Parsing and joining the two datagrams without opening the result. The output buffer lives
// outside the loop, so its capacity is reused from packet to packet.
void Overhead_Reassemble(benchmark::State& state) {
  auto& d = Data();
  Vellicor::ReassemblyTable table;
  Bytes assembled;
  std::int64_t now = 0;
  for (auto _ : state) {
    for (const Bytes& datagram : d.datagrams) {
      const auto fragment = Vellicor::ParseDataFragment(datagram);
      table.AddFragment(++now, fragment->packetNumber, fragment->index, fragment->count, fragment->bytes, assembled);
    }
    benchmark::DoNotOptimize(assembled.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Overhead_Reassemble);

// The MSS clamp that the data path runs on every packet both ways: on a 1400-byte TCP data segment
// (the usual packet: it stops at the SYN flag), on a SYN with Linux's options whose MSS it lowers
// (the value put back each time, so every call does the work), and on a UDP datagram.
Bytes Ipv4Tcp(std::uint8_t flags, std::size_t size) {
  Bytes packet(size, 0x5A);
  const std::uint8_t header[] = {0x45, 0, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0, 1, 0x40, 0, 64, 6,
                                 0, 0, 172, 26, 24, 1, 10, 99, 0, 7,
                                 0x9C, 0x41, 0x01, 0xBB, 0, 0, 0, 1, 0, 0, 0, 0, 0xA0, flags, 0xFF, 0xFF, 0x12, 0x34, 0, 0,
                                 2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  std::memcpy(packet.data(), header, sizeof header);
  return packet;
}

void Overhead_MssClampDataSegment(benchmark::State& state) {
  Bytes packet = Ipv4Tcp(0x10, kPacketSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vellicor::ClampTcpMss(packet));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Overhead_MssClampDataSegment);

void Overhead_MssClampSyn(benchmark::State& state) {
  Bytes packet = Ipv4Tcp(0x02, 60);
  for (auto _ : state) {
    packet[42] = 0x05;  // MSS 1460 again
    packet[43] = 0xB4;
    benchmark::DoNotOptimize(Vellicor::ClampTcpMss(packet));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Overhead_MssClampSyn);

void Overhead_MssClampUdp(benchmark::State& state) {
  Bytes packet = Ipv4Tcp(0x02, kPacketSize);
  packet[9] = 17;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vellicor::ClampTcpMss(packet));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Overhead_MssClampUdp);

// The ones' complement sum over one clamped TCP segment (the TUN offload checksums every segment
// it cuts from an offloaded read, and checks every one it coalesces).
void Overhead_ChecksumSegment(benchmark::State& state) {
  Bytes segment(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (auto _ : state) benchmark::DoNotOptimize(Vellicor::OnesComplementSum(segment));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Overhead_ChecksumSegment)->Arg(40)->Arg(1260);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
