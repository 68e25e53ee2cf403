#pragma once
// A platform failure: a result code and a message. Deliberately not derived from std::exception,
// so that handlers which catch std::exception (and print its message) let platform errors pass,
// exactly as the runtime's own error type does.
#include <string>
#include <string_view>

#include "platform/foundation/HResult.h"
#include "platform/foundation/Text.h"

namespace platform {

class PlatformError {
 public:
  PlatformError(HRESULT code, std::u16string message) : code_(code), message_(std::move(message)) {}
  PlatformError(HRESULT code, std::string_view utf8Message) : code_(code), message_(FromUtf8(utf8Message)) {}

  HRESULT code() const noexcept { return code_; }
  const std::u16string& message() const noexcept { return message_; }
  std::string messageUtf8() const { return ToUtf8(message_); }

 private:
  HRESULT code_;
  std::u16string message_;
};

[[noreturn]] void ThrowPlatformError(HRESULT code, std::string_view utf8Message);

// Turns the exception being handled into a result code. Call only inside a catch block.
// Platform error: its own code; std::bad_alloc: E_OUTOFMEMORY; std::out_of_range: E_BOUNDS;
// std::invalid_argument: E_INVALIDARG; any other std::exception or unknown exception: E_FAIL.
HRESULT ResultFromCaughtException() noexcept;

// The message of the exception being handled (platform error message or what()); inside a catch block.
std::string MessageFromCaughtException();

// Records the exception being handled as this thread's last error (RecordError with its result
// code and message) and returns the code. Call only inside a catch block.
HRESULT RecordCaughtException() noexcept;

// Runs f and returns S_OK, or the result code of the exception that left it; a failure is also
// recorded as this thread's last error, as the runtime keeps error information beside a failure
// result, so whoever receives the code can still learn the message.
template <class F>
HRESULT InvokeForResult(F&& f) noexcept {
  try {
    f();
    return S_OK;
  } catch (...) {
    return RecordCaughtException();
  }
}

// Per-thread record of the last originated error (code and message), as the runtime keeps
// restricted error information beside a failure result.
void RecordError(HRESULT code, std::u16string message);
PlatformError LastRecordedError();

}  // namespace platform
