/*
 * Seals and opens payloads with libsodium's secretbox, the nonce travelling in front of the tag
 * and ciphertext. The allocating functions size a buffer and hand over to the Into functions,
 * which check the sizes and call the library. Sealing fills a nonce into the head of the output
 * and opening reads it back from there.
 */
#include "Vellicor/protocol/Sealing.h"

#include <sodium.h>

#include <stdexcept>
#include <string>

#include "Vellicor/protocol/NonceSource.h"

namespace Vellicor {
namespace {

// The library's calls take bare pointers for key, nonce and tag and cannot check their lengths, so
// a mismatch has to stop the build.
static_assert(kTunnelKeySize == crypto_secretbox_KEYBYTES);
static_assert(kNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(kTagSize == crypto_secretbox_MACBYTES);

void CheckKey(ByteView key) {
  if (key.size() != kTunnelKeySize) {
    throw std::invalid_argument("Key must be exactly " + std::to_string(kTunnelKeySize) + " bytes long");
  }
}

// libsodium is handed a valid pointer even for empty buffers.
std::uint8_t emptyByte = 0;
const std::uint8_t* DataOrEmpty(ByteView bytes) { return bytes.empty() ? &emptyByte : bytes.data(); }

}  // namespace

void EncryptPayloadInto(ByteView plaintext, ByteView key, MutableByteView sealed) {
  CheckKey(key);
  if (sealed.size() != SealedSize(plaintext.size())) {
    throw std::invalid_argument("Sealed buffer must be exactly 40 bytes longer than the plaintext");
  }
  // Must come before the seal, which reads the nonce from here and writes from byte 24 on.
  FillNonce(sealed.first<kNonceSize>());
  if (crypto_secretbox_easy(sealed.data() + kNonceSize, DataOrEmpty(plaintext), plaintext.size(),
                            sealed.data(), key.data()) != 0) {
    throw EncryptionError(EncryptionError::Operation::Encryption);
  }
}

std::size_t DecryptPayloadInto(ByteView sealed, ByteView key, MutableByteView plaintext) {
  CheckKey(key);
  if (sealed.size() < kSealOverhead) {
    throw std::invalid_argument("Ciphertext is too short");
  }
  // 1440 sealed bytes give 1400; exactly 40 give an empty plaintext.
  const std::size_t length = sealed.size() - kSealOverhead;
  if (plaintext.size() < length) {
    throw std::invalid_argument("Plaintext buffer is too small");
  }
  std::uint8_t* out = plaintext.empty() ? &emptyByte : plaintext.data();
  if (crypto_secretbox_open_easy(out, sealed.data() + kNonceSize, sealed.size() - kNonceSize, sealed.data(),
                                 key.data()) != 0) {
    throw EncryptionError(EncryptionError::Operation::Decryption);
  }
  return length;
}

Bytes EncryptPayload(ByteView plaintext, ByteView key) {
  CheckKey(key);
  Bytes sealed(SealedSize(plaintext.size()));
  EncryptPayloadInto(plaintext, key, sealed);
  return sealed;
}

Bytes DecryptPayload(ByteView sealed, ByteView key) {
  // Repeated here, ahead of the length check, so that a wrong key is reported first; the length
  // check must precede the subtraction, which would wrap round below 40.
  CheckKey(key);
  if (sealed.size() < kSealOverhead) {
    throw std::invalid_argument("Ciphertext is too short");
  }
  Bytes plaintext(sealed.size() - kSealOverhead);
  DecryptPayloadInto(sealed, key, plaintext);
  return plaintext;
}

}  // namespace Vellicor
