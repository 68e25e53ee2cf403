#pragma once
// Nonces for sealing: 24 fresh random bytes per sealed payload.
//
// Asking the kernel for 24 bytes costs a system call per packet, about a third of the time the
// sealing itself takes. Each thread therefore draws its nonces from a pool of its own: a ChaCha20
// stream (libsodium's randombytes_buf_deterministic) keyed by a seed from randombytes_buf, re-keyed
// from its own output on every refill (fast key erasure) and re-seeded from the kernel every few
// hundred refills and in a child process after fork(), so no two processes or threads ever draw
// the same stream.
#include <cstdint>
#include <span>

#include "Vellicor/protocol/ProtocolConstants.h"

namespace Vellicor {

void FillNonce(std::span<std::uint8_t, kNonceSize> nonce);

}  // namespace Vellicor
