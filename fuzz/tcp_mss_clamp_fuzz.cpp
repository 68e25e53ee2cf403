// The MSS clamp of the client's data path (Vellicor/protocol/TcpMssClamp.h) on any bytes. The
// first byte of the input says what the harness repairs before the call (IPv4 and TCP in the
// header, the total length, the SYN flag, no fragment offset, the TCP checksum) and whether the
// next two bytes give the limit, so the fuzzer reaches the option walk often; the rest is the
// packet, in a buffer of exactly its size (ASan sees any access past it).
//
// Invariants:
//   - the result says whether a byte changed, and no byte outside the TCP header's options and
//     checksum changed (none past the total length, none of the IPv4 header);
//   - a changed option byte belongs to the value of an MSS option (kind 2, length 4) that was above
//     the limit and now equals it; the MSS is never raised;
//   - after the call every MSS option that a TCP receiver reads (the walk below) is at most the
//     limit, in a packet the clamp may change (IPv4, TCP, SYN, offset 0, headers whole);
//   - a TCP checksum that verified over a whole, unfragmented segment still verifies;
//   - a second call changes nothing, and a limit of 65535 never changes anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Vellicor/protocol/InternetChecksum.h"
#include "Vellicor/protocol/TcpMssClamp.h"
#include "fuzz/FuzzCheck.h"

namespace {

std::uint16_t Read16(const std::uint8_t* p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }
void Write16(std::uint8_t* p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// Where the TCP header lies, when the packet is one the clamp may change.
struct Layout {
  std::size_t ip = 0, tcp = 0, total = 0;
};

bool Parse(const std::uint8_t* p, std::size_t size, Layout& l, bool needSyn) {
  if (size < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  l.ip = std::size_t{p[0] & 0x0Fu} * 4;
  l.total = Read16(p, 2);
  if (l.ip < 20 || l.total > size || l.total < l.ip + 20 || (Read16(p, 6) & 0x1FFF) != 0) return false;
  l.tcp = std::size_t{static_cast<std::uint8_t>(p[l.ip + 12] >> 4)} * 4;
  if (l.tcp < 20 || l.ip + l.tcp > l.total) return false;
  return !needSyn || (p[l.ip + 13] & 0x02) != 0;
}

// Offsets (from the TCP header) of the MSS values a receiver reads: options up to the end of the
// header, EOL ends them, NOP is one byte, any other needs a length of 2 or more that stays inside.
std::vector<std::size_t> ReadMssValues(const std::uint8_t* tcp, std::size_t header) {
  std::vector<std::size_t> values;
  for (std::size_t at = 20; at < header;) {
    if (tcp[at] == 0) return values;
    if (tcp[at] == 1) {
      at += 1;
      continue;
    }
    const std::size_t length = at + 1 < header ? tcp[at + 1] : 0;
    if (length < 2 || at + length > header) return values;
    if (tcp[at] == 2 && length == 4) values.push_back(at + 2);
    at += length;
  }
  return values;
}

std::uint16_t TcpChecksumOf(const std::uint8_t* p, const Layout& l) {
  std::uint8_t pseudo[12] = {};
  std::copy(p + 12, p + 20, pseudo);
  pseudo[9] = 6;
  Write16(pseudo, 10, static_cast<std::uint16_t>(l.total - l.ip));
  return Vellicor::ChecksumFromSum(
      Vellicor::OnesComplementSum(std::span(p + l.ip, l.total - l.ip), Vellicor::OnesComplementSum(pseudo)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  std::uint16_t limit = Vellicor::kOneDatagramTcpMss;
  if (flags & 64) limit = Read16(data, 1);
  const std::size_t skip = flags & 64 ? 3 : 1;
  const std::size_t length = size - skip;
  // Exactly the packet's size, so that a read or write past it is an ASan finding.
  auto buffer = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(length, 1));
  std::uint8_t* const p = buffer.get();
  std::copy(data + skip, data + size, p);

  // Repairs, so that most inputs reach the option walk.
  if (length >= 40) {
    if (flags & 1) {
      p[0] = static_cast<std::uint8_t>(0x40 | std::clamp<std::uint8_t>(p[0] & 0x0F, 5, 7));
      p[9] = 6;
    }
    if (flags & 2) Write16(p, 2, static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF)));
    if (flags & 4) Write16(p, 6, static_cast<std::uint16_t>(Read16(p, 6) & 0xE000));
    const std::size_t ip = std::size_t{p[0] & 0x0Fu} * 4;
    if ((flags & 8) && ip >= 20 && ip + 20 <= length) p[ip + 13] |= 0x02;
    Layout l;
    if ((flags & 16) && Parse(p, length, l, false)) {
      Write16(p, l.ip + 16, 0);
      Write16(p, l.ip + 16, TcpChecksumOf(p, l));
    }
  }

  const std::vector<std::uint8_t> original(p, p + length);
  Layout l;
  const bool clampable = Parse(original.data(), length, l, true);
  const bool whole = clampable && (Read16(original.data(), 6) & 0x2000) == 0;
  const bool checksumValid = whole && TcpChecksumOf(original.data(), l) == 0;

  const bool changed = Vellicor::ClampTcpMss(std::span(p, length), limit);
  FUZZ_CHECK(changed == !std::equal(original.begin(), original.end(), p), "the result says whether a byte changed");
  if (!clampable) {
    FUZZ_CHECK(!changed, "a packet the clamp may not change was changed");
    return 0;
  }
  const std::vector<std::size_t> before = ReadMssValues(original.data() + l.ip, l.tcp);
  for (std::size_t i = 0; i < length; ++i) {
    if (original[i] == p[i]) continue;
    const std::size_t at = i - l.ip;
    if (i >= l.ip + 16 && i < l.ip + 18) continue;  // the TCP checksum
    FUZZ_CHECK(i >= l.ip + 20 && i < l.ip + l.tcp, "a byte outside the options changed at " + std::to_string(i));
    const bool inLoweredValue = std::any_of(before.begin(), before.end(), [&](std::size_t value) {
      return (at == value || at == value + 1) && Read16(original.data() + l.ip, value) > limit &&
             Read16(p + l.ip, value) == limit;
    });
    FUZZ_CHECK(inLoweredValue, "an option byte that is no lowered MSS value changed at " + std::to_string(i));
  }
  for (const std::size_t value : ReadMssValues(p + l.ip, l.tcp)) {
    FUZZ_CHECK(Read16(p + l.ip, value) <= limit, "an MSS above the limit is left at " + std::to_string(value));
  }
  if (checksumValid) FUZZ_CHECK(TcpChecksumOf(p, l) == 0, "the TCP checksum broke");

  const std::vector<std::uint8_t> once(p, p + length);
  FUZZ_CHECK(!Vellicor::ClampTcpMss(std::span(p, length), limit), "a second call changed the packet");
  FUZZ_CHECK(!Vellicor::ClampTcpMss(std::span(p, length), 0xFFFF), "a limit of 65535 changed the packet");
  FUZZ_CHECK(std::equal(once.begin(), once.end(), p), "a call that reported no change changed bytes");
  return 0;
}
