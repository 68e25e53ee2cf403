#pragma once
// Invariant checks for the fuzz targets: a broken invariant prints what broke and aborts, which
// libFuzzer reports as a crash and keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/Text.h"

namespace halvoro::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s %.*s\n", file, line, condition, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Fuzz bytes as platform text: UTF-8 with invalid sequences replaced, the way the platform's
// text arrives from files and the wire.
inline platform::hstring TextOf(const std::uint8_t* data, std::size_t size) {
  return platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace halvoro::fuzz

#define FUZZ_CHECK(condition, detail)                                                      \
  do {                                                                                     \
    if (!(condition)) ::halvoro::fuzz::Fail(__FILE__, __LINE__, #condition, (detail));     \
  } while (false)
