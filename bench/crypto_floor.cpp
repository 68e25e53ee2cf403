// The crypto floor of this machine: what sealing and opening cost with the raw secretbox calls
// and nothing else, as CPU seconds per GB of packet bytes. A tunnel seals every byte once at one
// end and opens it once at the other, so seal + open per GB is the least CPU any tunnel with this
// cipher can spend per GB; bench/tunnel-throughput.sh prints it beside the tunnels' CPU per GB.
//
// Usage: crypto_floor [--bytes N] [--seconds S]   (defaults: 1400-byte packets, 1 s per call)
// Prints one line: "seal_mb_s open_mb_s seal_s_per_gb open_s_per_gb floor_s_per_gb".
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `call` over and over for about `seconds` of this thread's CPU time; returns MB per CPU
// second of `bytes`-byte packets.
template <class Call>
double MegabytesPerSecond(std::size_t bytes, double seconds, Call&& call) {
  const double start = ThreadCpuSeconds();
  std::uint64_t calls = 0;
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 1000; ++i) call();
    calls += 1000;
    elapsed = ThreadCpuSeconds() - start;
  }
  return static_cast<double>(calls) * static_cast<double>(bytes) / elapsed / 1e6;
}

int Usage() {
  std::fputs("usage: crypto_floor [--bytes N] [--seconds S]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = 1400;
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    char* end = nullptr;
    if (option == "--bytes") {
      bytes = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || bytes == 0 || bytes > 65536) return Usage();
    } else if (option == "--seconds") {
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds > 0) || seconds > 60) return Usage();
    } else {
      return Usage();
    }
  }
  if (sodium_init() < 0) {
    std::fputs("crypto_floor: libsodium could not start\n", stderr);
    return 1;
  }
  unsigned char key[crypto_secretbox_KEYBYTES];
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  crypto_secretbox_keygen(key);
  randombytes_buf(nonce, sizeof nonce);
  std::vector<unsigned char> packet(bytes, 0x45), sealed(bytes + crypto_secretbox_MACBYTES), opened(bytes);

  const double seal = MegabytesPerSecond(bytes, seconds, [&] {
    crypto_secretbox_easy(sealed.data(), packet.data(), packet.size(), nonce, key);
  });
  crypto_secretbox_easy(sealed.data(), packet.data(), packet.size(), nonce, key);
  int failures = 0;
  const double open = MegabytesPerSecond(bytes, seconds, [&] {
    failures += crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce, key) != 0;
  });
  if (failures != 0 || std::memcmp(opened.data(), packet.data(), bytes) != 0) {
    std::fputs("crypto_floor: opening failed\n", stderr);
    return 1;
  }
  // MB/s -> s/GB: 1000 MB per GB.
  std::printf("%.0f %.0f %.2f %.2f %.2f\n", seal, open, 1000 / seal, 1000 / open, 1000 / seal + 1000 / open);
  return 0;
}
