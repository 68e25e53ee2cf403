#pragma once
// Counts the copies of byte patterns in the test process's own memory: every private, readable
// and writable mapping in /proc/self/maps (heap, thread stacks, anonymous memory, the data of the
// program and its libraries), read through /proc/self/mem. Freed memory is scanned too: what the
// allocator (or a sanitizer's quarantine) still holds is exactly what wiping must clear.
//
// The patterns themselves and the scanner's read buffer live in a Vault, a mapping of their own
// that the scan leaves out, so the test's own copies are never counted. Mappings larger than
// 1 GiB are left out as well: they are a sanitizer's shadow memory, reserved address space that
// holds no program data (the allocators' heap regions are mapped piecewise, far below that).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvoro::ui::memscan {

// Private anonymous memory outside every scan; zeroed and unmapped when it goes.
class Vault {
 public:
  explicit Vault(std::size_t size);
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // `size` bytes of the vault, handed out in order (aligned to 16).
  std::span<unsigned char> Take(std::size_t size);
  bool Contains(std::uintptr_t address) const;
  // The scanner's read buffer, taken from the vault on first use.
  std::span<unsigned char> ScanBuffer(std::size_t size);
  std::uintptr_t Begin() const { return reinterpret_cast<std::uintptr_t>(base_); }
  std::uintptr_t End() const { return Begin() + size_; }

 private:
  unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::span<unsigned char> scanBuffer_;
};

struct ScanResult {
  std::vector<std::size_t> counts;  // one per pattern
  std::size_t bytesScanned = 0;
  std::size_t unreadableBytes = 0;  // in mappings /proc/self/mem would not read
};

// Counts each pattern's occurrences (a pattern's bytes may start anywhere). The read buffer is
// taken from `vault`, which is left out of the scan.
ScanResult CountCopies(const std::vector<std::span<const unsigned char>>& patterns, Vault& vault);

}  // namespace halvoro::ui::memscan
