/*
 * Checks how script values are turned into native text, flags and positional arguments, and how
 * native text and errors are turned back into script values. The two larger tests are tables: each
 * row holds an input, the expected result and a label that is printed on a mismatch, and the loop
 * goes on after a failed row so that the others are still reported. The remaining tests call the
 * conversions directly, some of them chained as an argument lookup followed by a conversion.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "reactnative/JSValue.h"
#include "reactnative/ReactError.h"

namespace reactnative {
namespace {

struct StringCase {
  const char* label;
  JSValue value;
  std::string expected;
};

TEST(JSValueTest, AsStringConvertsEveryKindAsTheHostWritesIt) {
  // Null becomes empty text and containers become compact JSON, unlike a script's own String().
  // The number rows sit on both sides of each change of notation: 1e20 is written out in full but
  // 1e21 takes an exponent, and 0.000001 stays plain but 1.5e-7 does not. Negative zero loses its
  // sign.
  const StringCase cases[] = {
      {"string unchanged", "a b\u00e9", "a b\u00e9"},
      {"empty string", "", ""},
      {"null", nullptr, ""},
      {"true", true, "true"},
      {"false", false, "false"},
      {"integer", 4550, "4550"},
      {"negative integer", -12, "-12"},
      {"unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"integral double", 2.0, "2"},
      {"fraction", 0.5, "0.5"},
      {"negative fraction", -1.25, "-1.25"},
      {"shortest round trip", 0.1, "0.1"},
      {"large plain", 1e20, "100000000000000000000"},
      {"large exponent", 1e21, "1e+21"},
      {"small plain", 0.000001, "0.000001"},
      {"small exponent", 1.5e-7, "1.5e-7"},
      {"negative zero", -0.0, "0"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"infinity", std::numeric_limits<double>::infinity(), "Infinity"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "-Infinity"},
      {"array", JSValue::array({1, "x"}), "[1,\"x\"]"},
      {"object", JSValue{{"a", 1}}, "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsString(c.value), c.expected) << c.label;
  }
}

TEST(JSValueTest, AsHStringIsTheSameTextInUtf16) {
  // The accented letter is one UTF-16 unit but two UTF-8 bytes, so widening byte by byte would
  // fail here.
  EXPECT_EQ(AsHString(JSValue("h\u00e9")), u"h\u00e9");
  EXPECT_EQ(AsHString(JSValue(7)), u"7");
}

struct BoolCase {
  const char* label;
  JSValue value;
  bool expected;
};

TEST(JSValueTest, AsBooleanFollowsScriptTruthiness) {
  // Strings count by length alone, so "0" and "false" are true, and containers are true even when
  // empty. NaN is false although it compares unequal to zero, so a plain comparison with zero is
  // not enough.
  const BoolCase cases[] = {
      {"true", true, true},
      {"false", false, false},
      {"null", nullptr, false},
      {"zero", 0, false},
      {"one", 1, true},
      {"negative", -3, true},
      {"unsigned zero", 0u, false},
      {"zero double", 0.0, false},
      {"fraction", 0.25, true},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
      {"empty string", "", false},
      {"string false is non-empty", "false", true},
      {"string zero is non-empty", "0", true},
      {"empty array", JSValue::array(), true},
      {"empty object", JSValue::object(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsBoolean(c.value), c.expected) << c.label;
  }
}

TEST(JSValueTest, ArgAtReadsByPositionAndGivesNullForMissingArguments) {
  const JSValue args = JSValue::array({"host", 4550, true});
  EXPECT_EQ(ArgAt(args, 0), "host");
  EXPECT_EQ(ArgAt(args, 2), true);
  // Index 3 is one past the end of three arguments. An empty array and a value that is no array
  // give null in the same way.
  EXPECT_TRUE(ArgAt(args, 3).is_null());
  EXPECT_TRUE(ArgAt(JSValue::array(), 0).is_null());
  EXPECT_TRUE(ArgAt(JSValue("not an array"), 0).is_null());
  // A missing argument converts to empty text and a clear flag.
  EXPECT_EQ(AsString(ArgAt(args, 6)), "");
  EXPECT_FALSE(AsBoolean(ArgAt(args, 6)));
}

TEST(JSValueTest, ToJSValueWritesPlatformTextAsUtf8) {
  EXPECT_EQ(ToJSValue(std::u16string(u"Relay")), JSValue("Relay"));
  EXPECT_EQ(ToJSValue(true), JSValue(true));
  EXPECT_EQ(ToJSValue(std::string("x")), JSValue("x"));
}

TEST(JSValueTest, ErrorObjectHasTheStandardShape) {
  const JSValue error = MakeJSError(u"Operation timed out");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // userInfo is present with a null value, so it still counts as the third key.
  EXPECT_EQ(error, (JSValue{{"code", "EUNSPECIFIED"}, {"message", "Operation timed out"}, {"userInfo", nullptr}}));
  EXPECT_EQ(error.size(), 3u);
}

}  // namespace
}  // namespace reactnative
