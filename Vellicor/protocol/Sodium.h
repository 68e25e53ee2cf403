#pragma once
// libsodium initialisation. The connect sequence calls InitializeSodium() before it derives keys;
// the sealing functions also make sure the library is ready, so they are safe to call first.

namespace Vellicor {

// Calls sodium_init(); a negative result throws std::runtime_error "Failed to initialize libsodium"
// (1, already initialised, is success).
void InitializeSodium();

}  // namespace Vellicor
