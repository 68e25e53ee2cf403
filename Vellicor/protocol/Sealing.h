#pragma once
// Sealing and opening of payloads with the tunnel key (XSalsa20-Poly1305, libsodium secretbox).
// Sealed layout: 24-byte nonce, 16-byte tag, ciphertext; always 40 bytes longer than the plaintext.
//
// Errors: a key that is not 32 bytes -> std::invalid_argument "Key must be exactly 32 bytes long"
// (checked first); a sealed input under 40 bytes -> std::invalid_argument "Ciphertext is too short";
// a failed sealing or tag check -> EncryptionError. Stateless; callable from any thread.
#include <cstddef>

#include "Vellicor/protocol/Bytes.h"
#include "Vellicor/protocol/EncryptionError.h"
#include "Vellicor/protocol/ProtocolConstants.h"

namespace Vellicor {

Bytes EncryptPayload(ByteView plaintext, ByteView key);
Bytes DecryptPayload(ByteView sealed, ByteView key);

// The same operations writing into a caller's buffer, for the data path.
// EncryptPayloadInto: `sealed` must be exactly plaintext.size() + 40 bytes and must not overlap
// the plaintext. DecryptPayloadInto: `plaintext` must hold at least sealed.size() - 40 bytes;
// returns the plaintext length. On failure the buffer's contents are unspecified.
void EncryptPayloadInto(ByteView plaintext, ByteView key, MutableByteView sealed);
std::size_t DecryptPayloadInto(ByteView sealed, ByteView key, MutableByteView plaintext);

inline constexpr std::size_t SealedSize(std::size_t plaintextSize) noexcept { return plaintextSize + kSealOverhead; }

}  // namespace Vellicor
