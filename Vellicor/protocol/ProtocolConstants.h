#pragma once
// Sizes of the tunnel protocol, in one place.
#include <cstddef>
#include <cstdint>

namespace Vellicor {

// Sealed payload: 24-byte nonce, 16-byte tag, ciphertext (XSalsa20-Poly1305 secretbox).
inline constexpr std::size_t kTunnelKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

// Data datagram: code, packet number (big-endian), fragment index, fragment count, fragment bytes.
inline constexpr std::size_t kDataHeaderSize = 5;
inline constexpr std::size_t kMaxFragmentPayload = 1300;
inline constexpr std::size_t kMaxDataDatagramSize = kDataHeaderSize + kMaxFragmentPayload;
// The fragment count travels in one byte.
inline constexpr std::size_t kMaxFragmentsPerPacket = 255;

}  // namespace Vellicor
