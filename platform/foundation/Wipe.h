#pragma once
// Wiping a secret's text before its memory is given back: the page's password and the module's
// copies of it (tools/halvoro/ui/Secret.h builds its wiped buffers on this).
#include <sodium.h>

#include <string>

namespace platform {

// Wipes a string's whole buffer (its capacity: also what a move left in the small-string
// storage, and bytes past the current size) and empties it.
template <typename Char>
void WipeString(std::basic_string<Char>& text) noexcept {
  sodium_memzero(text.data(), text.capacity() * sizeof(Char));
  text.clear();
}

// Wipes `text` when the scope ends, however it ends (a return, a throw).
template <typename Char>
class WipeOnExit {
 public:
  explicit WipeOnExit(std::basic_string<Char>& text) noexcept : text_(text) {}
  ~WipeOnExit() { WipeString(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::basic_string<Char>& text_;
};

}  // namespace platform
