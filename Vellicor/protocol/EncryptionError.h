#pragma once
// The error of a failed sealing ("Encryption failed") or opening ("Decryption failed").
#include <stdexcept>

namespace Vellicor {

class EncryptionError : public std::runtime_error {
 public:
  enum class Operation { Encryption, Decryption };

  explicit EncryptionError(Operation operation);
  ~EncryptionError() override;

  Operation operation() const noexcept { return operation_; }

 private:
  Operation operation_;
};

}  // namespace Vellicor
