/*
 * Turns a failed start of libsodium into an exception for the caller.
 */
#include "Vellicor/protocol/Sodium.h"

#include <sodium.h>

#include <stdexcept>

namespace Vellicor {

void InitializeSodium() {
  if (sodium_init() < 0) {
    throw std::runtime_error("Failed to initialize libsodium");
  }
}

}  // namespace Vellicor
