// The forwarding server's per-packet translation cost: rewriting a packet's address with the
// incremental checksum updates, beside one full checksum pass over the same bytes (what a
// recomputation would cost at the least).
#include <benchmark/benchmark.h>

#include "linuxnet/Checksum.h"
#include "server/AddressTranslation.h"

namespace {

using halvoro::server::AddressMapping;
using Vellicor::Bytes;

constexpr std::uint32_t kInner = (172u << 24) | (26u << 16) | (24u << 8) | 1u;
constexpr std::uint32_t kOuter = (10u << 24) | (99u << 16) | 2u;

// A TCP segment of `size` bytes in all from the inner address (checksums are not checked by the
// translation, so zeros do).
Bytes TcpPacket(std::size_t size) {
  Bytes packet(size, 0x5A);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(size >> 8);
  packet[3] = static_cast<std::uint8_t>(size);
  packet[6] = packet[7] = 0;
  packet[9] = 6;
  for (int i = 0; i < 4; ++i) packet[12 + i] = static_cast<std::uint8_t>(kInner >> (24 - 8 * i));
  return packet;
}

void BM_TranslateTcpBothWays(benchmark::State& state) {
  Bytes packet = TcpPacket(static_cast<std::size_t>(state.range(0)));
  const AddressMapping there{kInner, kOuter};
  const AddressMapping back{kOuter, kInner};  // swapping the mapping turns the source back
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvoro::server::TranslateFromClient(packet, there));
    benchmark::DoNotOptimize(halvoro::server::TranslateFromClient(packet, back));
  }
  state.SetItemsProcessed(2 * state.iterations());
  state.SetBytesProcessed(2 * state.iterations() * state.range(0));
}
BENCHMARK(BM_TranslateTcpBothWays)->Arg(64)->Arg(1400);

void BM_FullChecksum(benchmark::State& state) {
  const Bytes packet = TcpPacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(halvoro::linuxnet::InternetChecksum(packet));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FullChecksum)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
