/*
 * Picks the message from the failed operation and keeps the operation, so a handler need not
 * compare texts.
 */
#include "Vellicor/protocol/EncryptionError.h"

namespace Vellicor {

EncryptionError::EncryptionError(Operation operation)
    : std::runtime_error(operation == Operation::Encryption ? "Encryption failed" : "Decryption failed"),
      operation_(operation) {}

EncryptionError::~EncryptionError() = default;

}  // namespace Vellicor
