#include "tests/ui/MemoryScan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace halvoro::ui::memscan {
namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kMaxOverlap = 4096;             // patterns are far shorter
constexpr std::uint64_t kShadowSize = std::uint64_t{1} << 30;  // larger mappings: sanitizer shadow

struct Range {
  std::uintptr_t begin, end;
  std::string name;  // the mapping's line in /proc/self/maps, for HALVORO_SCAN_WHERE
};

// The private, readable and writable mappings of this process.
std::vector<Range> WritableMappings() {
  std::vector<Range> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string span, perms;
    fields >> span >> perms;
    const auto dash = span.find('-');
    if (dash == std::string::npos || perms.size() < 4) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    const std::uintptr_t begin = std::stoull(span.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(span.substr(dash + 1), nullptr, 16);
    if (end <= begin || end - begin > kShadowSize) continue;
    ranges.push_back({begin, end, line});
  }
  return ranges;
}

std::size_t CountIn(const unsigned char* data, std::size_t size, std::size_t startsBefore,
                    std::span<const unsigned char> pattern, std::size_t index, std::uintptr_t address,
                    const Range* where) {
  std::size_t count = 0;
  if (pattern.empty() || size < pattern.size()) return 0;
  const std::size_t last = std::min(startsBefore, size - pattern.size() + 1);
  for (std::size_t at = 0; at < last;) {
    const void* hit = std::memchr(data + at, pattern[0], last - at);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (std::memcmp(data + at, pattern.data(), pattern.size()) == 0) {
      ++count;
      if (where != nullptr) {
        std::fprintf(stderr, "copy of pattern %zu at %#lx in %s\n", index, static_cast<unsigned long>(address + at),
                     where->name.c_str());
      }
    }
    ++at;
  }
  return count;
}

}  // namespace

Vault::Vault(std::size_t size) : size_((size + 4095) & ~std::size_t{4095}) {
  void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map the test's vault");
  base_ = static_cast<unsigned char*>(memory);
}

Vault::~Vault() {
  std::memset(base_, 0, size_);
  ::munmap(base_, size_);
}

std::span<unsigned char> Vault::Take(std::size_t size) {
  const std::size_t at = (used_ + 15) & ~std::size_t{15};
  if (at + size > size_) throw std::runtime_error("the test's vault is full");
  used_ = at + size;
  return {base_ + at, size};
}

std::span<unsigned char> Vault::ScanBuffer(std::size_t size) {
  if (scanBuffer_.size() < size) scanBuffer_ = Take(size);
  return scanBuffer_;
}

bool Vault::Contains(std::uintptr_t address) const { return address >= Begin() && address < End(); }

ScanResult CountCopies(const std::vector<std::span<const unsigned char>>& patterns, Vault& vault) {
  std::size_t overlap = 0;
  for (const auto& pattern : patterns) overlap = std::max(overlap, pattern.size());
  if (overlap > kMaxOverlap) throw std::invalid_argument("pattern too long");
  const std::span<unsigned char> buffer = vault.ScanBuffer(kChunk + kMaxOverlap);

  ScanResult result;
  result.counts.assign(patterns.size(), 0);
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /proc/self/mem");

  // The vault (patterns and buffer) is cut out of whatever mapping the kernel merged it into.
  std::vector<Range> ranges;
  for (const Range& mapping : WritableMappings()) {
    if (mapping.end <= vault.Begin() || mapping.begin >= vault.End()) {
      ranges.push_back(mapping);
      continue;
    }
    if (mapping.begin < vault.Begin()) ranges.push_back({mapping.begin, vault.Begin(), mapping.name});
    if (mapping.end > vault.End()) ranges.push_back({vault.End(), mapping.end, mapping.name});
  }

  // Where each copy lies (address and mapping, never the bytes), to find a copy's owner.
  const bool tellWhere = std::getenv("HALVORO_SCAN_WHERE") != nullptr;
  for (const Range& range : ranges) {
    for (std::uintptr_t at = range.begin; at < range.end; at += kChunk) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk + overlap, range.end - at);
      const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) {
        result.unreadableBytes += std::min<std::uintptr_t>(kChunk, range.end - at);
        continue;
      }
      const auto size = static_cast<std::size_t>(got);
      result.bytesScanned += std::min(size, kChunk);
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        result.counts[i] += CountIn(buffer.data(), size, kChunk, patterns[i], i, at, tellWhere ? &range : nullptr);
      }
    }
  }
  ::close(fd);
  std::memset(buffer.data(), 0, buffer.size());
  return result;
}

}  // namespace halvoro::ui::memscan
