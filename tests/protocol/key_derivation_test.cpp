#include <gtest/gtest.h>

#include "TestBytes.h"
#include "Vellicor/protocol/KeyDerivation.h"

namespace Vellicor {
namespace {

struct KeyCase {
  const char* name;
  std::u16string password;
  const char* key;  // first half of SHA-512 over the UTF-8 bytes
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class TunnelKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TunnelKey, IsTheFirstHalfOfSha512OverUtf8) {
  const Bytes key = DeriveTunnelKey(GetParam().password);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(test::Hex(key), GetParam().key);
  // A server that holds the password as UTF-8 bytes derives the same key.
  EXPECT_EQ(DeriveTunnelKeyFromUtf8(platform::ToUtf8(GetParam().password)), key);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, TunnelKey,
    ::testing::Values(
        // FIPS 180-2 vectors: SHA-512("abc") and SHA-512("").
        KeyCase{"Abc", u"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"},
        KeyCase{"Empty", u"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"},
        // Non-ASCII: hashed as UTF-8 (C3 A9), not as UTF-16 (E9 00, which would give db21ccab...).
        KeyCase{"NonAsciiIsUtf8", u"\u00e9", "9e2ad28633f24451bd4f3c1cb20586a21a44c3aeedbdc01b9cc8fa72917ea7bd"},
        KeyCase{"NonAsciiWord", u"p\u00e4ssw\u00f6rd",
                "72c7fe1bd33b785746a9c94f9b80d2591cd38f3c13c8aa43f7537f32a2a8c5f9"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MacCase {
  const char* name;
  std::u16string mac;
  const char16_t* hash;
  friend void PrintTo(const MacCase& c, std::ostream* os) { *os << c.name; }
};

class MacHash : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacHash, IsHexSha256OfTheTextWithoutColons) {
  EXPECT_EQ(ComputeMacHash(GetParam().mac), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, MacHash,
    ::testing::Values(
        // SHA-256("") and SHA-256("abc") (FIPS 180-2).
        MacCase{"Empty", u"", u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        MacCase{"OnlyColons", u":::::", u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        MacCase{"ColonsSkipped", u"a:b:c", u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        MacCase{"UpperCaseKept", u"AA:BB:CC:DD:EE:FF",
                u"df61ea1e163464e038a5c494d616600279e639105dc77408a7f3cab4747eeab0"},
        MacCase{"LowerCaseDiffers", u"aa:bb:cc:dd:ee:ff",
                u"c1799564f2eefcaf63dd2e5cc08573e63856222a232dab2d91a17b232830d430"},
        MacCase{"DashesStay", u"AA-BB-CC-DD-EE-FF",
                u"4ede89a251930543e704b69f048db754f41e528296cf963d8ba66238781e429b"},
        // Every other code unit is reduced to its low 8 bits: U+0141 hashes as 'A' (0x41).
        MacCase{"LowEightBits", u"\u0141", u"559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Vellicor
