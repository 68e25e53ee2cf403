// The checks `halvoro up` makes before it starts: which values pass.
#include "tools/halvoro/UpOptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UpOptions, PortIsDecimalFrom1To65535) {
  // Each check returns an error message, or nothing when the value passes, so EXPECT_FALSE means
  // accepted. The leading zero in "08080" is allowed.
  for (const char* good : {"1", "4551", "65535", "08080"}) EXPECT_FALSE(halvoro::CheckPort(good)) << good;
  for (const char* bad : {"", "0", "65536", "70000", "-1", "+80", " 80", "80 ", "abc", "4551x", "123456"}) {
    EXPECT_TRUE(halvoro::CheckPort(bad)) << bad;
  }
}

TEST(UpOptions, RouteIsFourDottedNumbers) {
  for (const char* good : {"0.0.0.0", "10.26.0.0", "255.255.255.255"}) EXPECT_FALSE(halvoro::CheckRoute(good)) << good;
  for (const char* bad : {"", "10.0.0", "10.0.0.0.0", "256.0.0.0", "1..2.3", "a.b.c.d", "10.0.0.0/8", "0x0.0.0.0", "1000.0.0.0"}) {
    EXPECT_TRUE(halvoro::CheckRoute(bad)) << bad;
  }
}

TEST(UpOptions, RouteSubnetIsAMaskWithItsOneBitsFirst) {
  for (const char* good : {"0.0.0.0", "255.0.0.0", "255.255.255.0", "255.255.255.128", "255.255.255.255"}) {
    EXPECT_FALSE(halvoro::CheckRouteSubnet(good)) << good;
  }
  for (const char* bad : {"255.255.255", "a.b", "255.0.255.0", "0.255.255.255", "255.255.255.1", "256.0.0.0"}) {
    EXPECT_TRUE(halvoro::CheckRouteSubnet(bad)) << bad;
  }
}

TEST(UpOptions, MtuIsDecimalFrom576To1500) {
  for (const char* good : {"576", "1260", "1500", "01400"}) {
    EXPECT_FALSE(halvoro::CheckMtu(good)) << good;
  }
  EXPECT_EQ(halvoro::ParseMtu("1260"), 1260u);
  // Read as octal this would be 768, which is also within the range, so CheckMtu alone would not
  // notice.
  EXPECT_EQ(halvoro::ParseMtu("01400"), 1400u);
  // 4294968556 is 2^32 + 1260: cut to 32 bits it would turn into a valid 1260, so the range has to
  // be checked before any narrowing.
  for (const char* bad : {"", "0", "68", "575", "1501", "9000", "65536", "4294968556", "-1260", "+1260", " 1260",
                          "1260 ", "1.5e3", "abc"}) {
    EXPECT_EQ(halvoro::CheckMtu(bad), "halvoro: --mtu must be a number from 576 to 1500, not \"" + std::string(bad) + "\"")
        << bad;
  }
}

TEST(UpOptions, PasswordIsNotEmptyAndHoldsNoNulAndIsNeverShown) {
  EXPECT_FALSE(halvoro::CheckPassword("correct horse", "HALVORO_PASSWORD"));
  EXPECT_EQ(halvoro::CheckPassword("", "HALVORO_PASSWORD"), "halvoro: the password is empty (HALVORO_PASSWORD)");
  // The length 11 counts six letters, the NUL and four more; without it the string would end at
  // the NUL and be plain "secret".
  const auto refused = halvoro::CheckPassword(std::string("secret\0tail", 11), "--password-file pw");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find("secret"), std::string::npos);
  EXPECT_NE(refused->find("U+0000"), std::string::npos);
}

TEST(UpOptions, FlagsAreCheckedInOrder) {
  halvoro::TunnelParams params;
  params.port = "4551";
  EXPECT_FALSE(halvoro::CheckUpFlags(params));
  params.routeSubnet = "x";
  params.route = "y";
  // Both route flags are bad here and --route is the one reported; below, a bad port comes before
  // both.
  EXPECT_NE(halvoro::CheckUpFlags(params)->find("--route must"), std::string::npos);
  params.port = "0";
  EXPECT_NE(halvoro::CheckUpFlags(params)->find("--port"), std::string::npos);
}

TEST(UpOptions, LocalNamesResolveAndAnEmptyHostDoesNot) {
  EXPECT_FALSE(halvoro::CheckHost("127.0.0.1"));
  EXPECT_FALSE(halvoro::CheckHost("localhost"));
  EXPECT_EQ(halvoro::CheckHost(""), "halvoro: --host must not be empty");
}

}  // namespace
