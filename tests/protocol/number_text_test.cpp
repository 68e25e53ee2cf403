/*
 * Pins the reading of decimal numbers from text with the rules and error messages of stoi: leading
 * whitespace and one sign are accepted, digits are read up to the first other character, and the
 * rest is ignored. One table holds texts that give a value, the other texts that must throw.
 * ParsePortNumber builds on the same reading and then cuts the result to 16 bits.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Vellicor/protocol/NumberText.h"

namespace Vellicor {
namespace {

struct NumberCase {
  const char* text;
  std::int32_t value;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class StoiLikeValues : public ::testing::TestWithParam<NumberCase> {};

TEST_P(StoiLikeValues, ReadsLeadingDigits) { EXPECT_EQ(StoiLike(std::string_view(GetParam().text)), GetParam().value); }

// Reading is in base ten, so "0x10" stops at the x and gives 0, and "4550.0" stops at the point
// and gives 4550. The smallest value is spelled -2147483647 - 1 because 2147483648 doesn't fit an
// int before the minus is applied.
INSTANTIATE_TEST_SUITE_P(Table, StoiLikeValues,
                         ::testing::Values(NumberCase{"4550", 4550}, NumberCase{"  42", 42},
                                           NumberCase{"\t\n\v\f\r 7", 7}, NumberCase{"+7", 7},
                                           NumberCase{"-1", -1}, NumberCase{"007", 7}, NumberCase{"12abc", 12},
                                           NumberCase{"4550.0", 4550}, NumberCase{"0x10", 0},
                                           NumberCase{"24 ", 24}, NumberCase{"2147483647", 2147483647},
                                           NumberCase{"-2147483648", -2147483647 - 1}, NumberCase{"-0", 0}));

struct ErrorCase {
  const char* text;
  // Selects which of the two exception types, and with it which message, the text must produce.
  bool outOfRange;  // else invalid
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class StoiLikeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StoiLikeErrors, RejectsWithTheExactMessage) {
  try {
    (void)StoiLike(std::string_view(GetParam().text));
    FAIL() << "accepted " << GetParam().text;
  } catch (const std::out_of_range& e) {
    EXPECT_TRUE(GetParam().outOfRange);
    EXPECT_STREQ(e.what(), "stoi argument out of range");
  } catch (const std::invalid_argument& e) {
    EXPECT_FALSE(GetParam().outOfRange);
    EXPECT_STREQ(e.what(), "invalid stoi argument");
  }
}

// At least one digit must directly follow the optional sign, so "+-1", "- 1" and a quoted number
// are invalid. The range cases begin one past each end of the 32-bit range.
INSTANTIATE_TEST_SUITE_P(Table, StoiLikeErrors,
                         ::testing::Values(ErrorCase{"", false}, ErrorCase{"abc", false}, ErrorCase{"   ", false},
                                           ErrorCase{"+", false}, ErrorCase{"-", false}, ErrorCase{"+-1", false},
                                           ErrorCase{"- 1", false}, ErrorCase{"\"4550\"", false},
                                           ErrorCase{".5", false}, ErrorCase{"2147483648", true},
                                           ErrorCase{"-2147483649", true},
                                           ErrorCase{"99999999999999999999999", true}));

// The explicit length 5 keeps the NUL and the "34" inside the view, so it is the reading itself
// that stops. The literal is split because "\034" would be a single octal escape.
TEST(StoiLike, StopsAtAnEmbeddedNul) { EXPECT_EQ(StoiLike(std::string_view("12\0" "34", 5)), 12); }

TEST(StoiLike, WideTextIsReadAsUtf8) {
  EXPECT_EQ(StoiLike(std::u16string_view(u" 4551")), 4551);
  EXPECT_THROW((void)StoiLike(std::u16string_view(u"abc")), std::invalid_argument);
}

TEST(ParsePortNumber, KeepsTheLowSixteenBits) {
  EXPECT_EQ(ParsePortNumber(std::string_view("4550")), 4550);
  EXPECT_EQ(ParsePortNumber(std::string_view("65535")), 65535);
  EXPECT_EQ(ParsePortNumber(std::string_view("65536")), 0);
  // 70000 - 65536 = 4464. No range check rejects such a port: 65536 becomes 0 and -1 becomes
  // 65535.
  EXPECT_EQ(ParsePortNumber(std::string_view("70000")), 4464);
  EXPECT_EQ(ParsePortNumber(std::string_view("-1")), 65535);
  EXPECT_EQ(ParsePortNumber(std::u16string_view(u"4551")), 4551);
  EXPECT_THROW((void)ParsePortNumber(std::string_view("abc")), std::invalid_argument);
}

}  // namespace
}  // namespace Vellicor
