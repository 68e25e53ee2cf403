/*
 * Turns the exception in flight into a result code or a message by rethrowing it and matching it
 * against typed handlers, and keeps one code-and-message record per thread. RecordCaughtException
 * joins the two halves: it classifies first, then stores.
 */
#include "platform/foundation/PlatformError.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace platform {

void ThrowPlatformError(HRESULT code, std::string_view utf8Message) { throw PlatformError(code, utf8Message); }

HRESULT ResultFromCaughtException() noexcept {
  try {
    // A bare throw with no exception being handled ends the process through std::terminate.
    throw;
  } catch (const PlatformError& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::out_of_range&) {
    return E_BOUNDS;
  } catch (const std::invalid_argument&) {
    return E_INVALIDARG;
  } catch (...) {
    return E_FAIL;
  }
}

std::string MessageFromCaughtException() {
  try {
    throw;
  } catch (const PlatformError& e) {
    return e.messageUtf8();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {
thread_local PlatformError lastError{S_OK, std::u16string{}};
}

void RecordError(HRESULT code, std::u16string message) { lastError = PlatformError(code, std::move(message)); }

PlatformError LastRecordedError() { return lastError; }

HRESULT RecordCaughtException() noexcept {
  // Taken before the try block, so the code survives when building or storing the message throws.
  const HRESULT code = ResultFromCaughtException();
  try {
    RecordError(code, FromUtf8(MessageFromCaughtException()));
  } catch (...) {
    // Out of memory for the message: the code alone still goes back.
  }
  return code;
}

}  // namespace platform
