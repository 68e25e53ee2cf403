#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestBytes.h"
#include "Vellicor/protocol/Sealing.h"
#include "Vellicor/protocol/Sodium.h"

namespace Vellicor {
namespace {

using test::RandomBytes;
using test::TestKey;

class SealingRoundTrip : public ::testing::TestWithParam<std::size_t> {};

// The 40 extra bytes are the 24-byte nonce plus the 16-byte tag, so 1260 bytes seal to 1300.
TEST_P(SealingRoundTrip, SealsToFortyMoreBytesAndOpensBack) {
  const Bytes plaintext = RandomBytes(GetParam());
  const Bytes sealed = EncryptPayload(plaintext, TestKey());
  ASSERT_EQ(sealed.size(), plaintext.size() + 40);
  EXPECT_EQ(DecryptPayload(sealed, TestKey()), plaintext);
}

// Size 0 seals to a bare nonce and tag, 40 bytes, and must open to an empty buffer instead of
// being refused as too short.
INSTANTIATE_TEST_SUITE_P(Sizes, SealingRoundTrip, ::testing::Values(0u, 1u, 78u, 1260u, 1400u, 65535u));

TEST(Sealing, LayoutIsNonceThenLibsodiumCombinedOutput) {
  // The peer opens with plain crypto_secretbox_open_easy: bytes 24.. must be exactly what
  // crypto_secretbox_easy writes under the nonce in bytes 0..23.
  const Bytes plaintext = test::BytesOf("an IP packet");
  const Bytes key = TestKey();
  const Bytes sealed = EncryptPayload(plaintext, key);
  // The combined output is the tag followed by ciphertext as long as the plaintext, hence 16 bytes
  // more than the input.
  Bytes expected(plaintext.size() + crypto_secretbox_MACBYTES);
  // libsodium reads its 24 nonce bytes from the start of the sealed payload. Secretbox is
  // deterministic for a given key, nonce and message, so the two results can be compared byte for
  // byte.
  ASSERT_EQ(crypto_secretbox_easy(expected.data(), plaintext.data(), plaintext.size(), sealed.data(), key.data()), 0);
  EXPECT_EQ(Bytes(sealed.begin() + 24, sealed.end()), expected);
}

// A sealed packet's nonce, of fixed size (a set of these compares without GCC 12's bogus
// stringop-overread warning on vectors of bytes).
using Nonce = std::array<std::uint8_t, 24>;
Nonce NonceOf(const Bytes& sealed) {
  Nonce nonce;
  std::copy(sealed.begin(), sealed.begin() + 24, nonce.begin());
  return nonce;
}

TEST(Sealing, EverySealingDrawsAFreshNonce) {
  const Bytes plaintext = test::BytesOf("same plaintext");
  std::set<Nonce> nonces;
  for (int i = 0; i < 1000; ++i) {  // more than one refill of a thread's nonce pool
    const Bytes sealed = EncryptPayload(plaintext, TestKey());
    nonces.insert(NonceOf(sealed));
  }
  EXPECT_EQ(nonces.size(), 1000u);
}

TEST(Sealing, ThreadsDrawDifferentNonces) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<Nonce>> perThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes sealed = EncryptPayload(Bytes{1, 2, 3}, TestKey());
        perThread[static_cast<std::size_t>(t)].push_back(NonceOf(sealed));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Nonce> all;
  for (const auto& nonces : perThread) all.insert(nonces.begin(), nonces.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Sealing, ChildProcessDoesNotRepeatTheParentsNonces) {
  // A forked child inherits the parent's memory, its nonce pool included; it must not reuse it.
  (void)EncryptPayload(Bytes{1}, TestKey());  // the pool of this thread now exists
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Bytes sealed = EncryptPayload(Bytes{1}, TestKey());
    const ssize_t written = write(pipeFds[1], sealed.data(), 24);
    // _exit ends the child without running exit handlers or the rest of the test program, which
    // would otherwise go on in two processes.
    _exit(written == 24 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking for good.
  close(pipeFds[1]);
  // Parent and child each seal once after the fork, so both would draw the same next nonce if they
  // went on from the same copied state.
  const Bytes parentSealed = EncryptPayload(Bytes{1}, TestKey());
  Bytes childNonce(24);
  ASSERT_EQ(read(pipeFds[0], childNonce.data(), childNonce.size()), 24);
  close(pipeFds[0]);
  int status = 0;
  // Reaping the child keeps it from staying behind as a zombie for the rest of the test run.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_NE(childNonce, Bytes(parentSealed.begin(), parentSealed.begin() + 24));
}

TEST(Sealing, AnyFlippedBitMakesOpeningFail) {
  const Bytes sealed = EncryptPayload(test::BytesOf("payload"), TestKey());
  for (std::size_t i = 0; i < sealed.size(); ++i) {  // nonce, tag and ciphertext alike
    // Each pass starts from an intact copy, so exactly one byte is wrong, in its lowest bit.
    Bytes forged = sealed;
    forged[i] ^= 0x01;
    try {
      (void)DecryptPayload(forged, TestKey());
      // ADD_FAILURE lets the loop go on, so one run reports every byte position that goes
      // unnoticed.
      ADD_FAILURE() << "byte " << i << " altered, yet the payload opened";
    } catch (const EncryptionError& e) {
      EXPECT_STREQ(e.what(), "Decryption failed");
      EXPECT_EQ(e.operation(), EncryptionError::Operation::Decryption);
    }
  }
}

TEST(Sealing, WrongKeyFailsToOpen) {
  const Bytes sealed = EncryptPayload(test::BytesOf("payload"), TestKey());
  Bytes otherKey = TestKey();
  // The key keeps its valid length and differs in one bit of its last byte, so the failure must
  // come from authentication and not from the size check.
  otherKey[31] ^= 0x80;
  EXPECT_THROW((void)DecryptPayload(sealed, otherKey), EncryptionError);
}

struct SealingErrorCase {
  const char* name;
  std::size_t keySize;
  std::size_t sealedSize;  // input to DecryptPayload
  const char* message;     // std::invalid_argument, or nullptr for EncryptionError
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const SealingErrorCase& c, std::ostream* os) { *os << c.name; }
};

class SealingErrors : public ::testing::TestWithParam<SealingErrorCase> {};

TEST_P(SealingErrors, DecryptPayloadRejects) {
  const auto& c = GetParam();
  const Bytes key(c.keySize, 7);
  const Bytes sealed(c.sealedSize, 0);
  // A null message marks input whose sizes are acceptable, so the call must get as far as
  // authentication and fail there.
  if (c.message == nullptr) {
    try {
      (void)DecryptPayload(sealed, key);
      FAIL() << "no error";
    } catch (const EncryptionError& e) {
      EXPECT_STREQ(e.what(), "Decryption failed");
    }
    return;
  }
  try {
    (void)DecryptPayload(sealed, key);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// The sealed sizes sit on either side of the smallest valid payload, 24 + 16 = 40 bytes: 39 is
// refused for its length, 40 passes that check and fails on its tag. KeyCheckedBeforeLength gets
// both sizes wrong, and the expected message fixes which check comes first.
INSTANTIATE_TEST_SUITE_P(
    Table, SealingErrors,
    ::testing::Values(SealingErrorCase{"ShortKey", 31, 100, "Key must be exactly 32 bytes long"},
                      SealingErrorCase{"LongKey", 33, 100, "Key must be exactly 32 bytes long"},
                      SealingErrorCase{"EmptyKey", 0, 100, "Key must be exactly 32 bytes long"},
                      SealingErrorCase{"KeyCheckedBeforeLength", 31, 39, "Key must be exactly 32 bytes long"},
                      SealingErrorCase{"ThirtyNineBytes", 32, 39, "Ciphertext is too short"},
                      SealingErrorCase{"Empty", 32, 0, "Ciphertext is too short"},
                      SealingErrorCase{"FortyBytesWrongTag", 32, 40, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sealing, EncryptPayloadRejectsKeysThatAreNot32Bytes) {
  for (const std::size_t size : {0u, 31u, 33u}) {
    try {
      (void)EncryptPayload(Bytes{1, 2, 3}, Bytes(size, 1));
      ADD_FAILURE() << "key of " << size << " bytes accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Key must be exactly 32 bytes long");
    }
  }
}

TEST(Sealing, EncryptionErrorNamesItsOperation) {
  const EncryptionError encryption(EncryptionError::Operation::Encryption);
  const EncryptionError decryption(EncryptionError::Operation::Decryption);
  EXPECT_STREQ(encryption.what(), "Encryption failed");
  EXPECT_STREQ(decryption.what(), "Decryption failed");
  // Binding to the base class shows that what() still gives the message to a handler that does not
  // know EncryptionError.
  const std::runtime_error& base = encryption;  // caught as std::runtime_error / std::exception
  EXPECT_STREQ(base.what(), "Encryption failed");
}

TEST(Sealing, IntoVariantsCheckTheirBuffers) {
  const Bytes plaintext = RandomBytes(100);
  Bytes sealed(140);
  EncryptPayloadInto(plaintext, TestKey(), sealed);
  // The buffer is larger than the plaintext, so the caller has to use the returned length, 100, to
  // know which bytes are valid.
  Bytes opened(200, 0xEE);
  ASSERT_EQ(DecryptPayloadInto(sealed, TestKey(), opened), 100u);
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 100), plaintext);

  // One byte short of the 140 that 100 bytes of plaintext need.
  Bytes wrongSize(139);
  EXPECT_THROW(EncryptPayloadInto(plaintext, TestKey(), wrongSize), std::invalid_argument);
  // One byte short of the 100 that this payload opens to.
  Bytes tooSmall(99);
  EXPECT_THROW((void)DecryptPayloadInto(sealed, TestKey(), tooSmall), std::invalid_argument);
}

TEST(Sealing, InitializeSodiumSucceedsRepeatedly) {
  EXPECT_NO_THROW(InitializeSodium());
  EXPECT_NO_THROW(InitializeSodium());  // sodium_init returns 1 once initialised: still success
}

}  // namespace
}  // namespace Vellicor
