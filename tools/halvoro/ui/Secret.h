#pragma once
// Memory that holds the page's password. Every byte of it is wiped with sodium_memzero before it
// is given back (when it grows, is cleared, replaced or destroyed), so a buffer the password
// passed through leaves nothing behind in freed memory. No small-buffer storage: the bytes are
// always on the heap, where the wipe reaches them.
#include <sodium.h>

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

#include "platform/foundation/Wipe.h"

namespace halvoro::ui {

// An allocator whose deallocate wipes the whole block first.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// For the standard strings that shared types carry (TunnelParams): platform/foundation/Wipe.h.
using platform::WipeOnExit;
using platform::WipeString;

// Text that may hold the password: the request body, a decoded form value, the stored password.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { Append(text); }
  SecretText(const SecretText& other) : SecretText(other.View()) {}
  SecretText(SecretText&& other) noexcept = default;  // the buffer moves; nothing is copied
  SecretText& operator=(const SecretText& other) {
    if (this != &other) Assign(other.View());
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      Clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretText() { Clear(); }

  void Append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void PushBack(char c) { bytes_.push_back(c); }
  void Assign(std::string_view text) {
    Clear();
    Append(text);
  }
  // Wipes the bytes and empties the text (its buffer is kept for reuse).
  void Clear() noexcept {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  std::string_view View() const noexcept { return {bytes_.data(), bytes_.size()}; }
  std::size_t Size() const noexcept { return bytes_.size(); }
  bool Empty() const noexcept { return bytes_.empty(); }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace halvoro::ui
