/*
 * Pins how ComputePrefixLength reads a dotted mask: the leading one bits of each part are counted
 * and summed, odd input included.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Vellicor/plugin/ChannelStart.h"

using Vellicor::ComputePrefixLength;

TEST(ComputePrefixLength, CountsLeadingOnesPerPart) {
  struct Case {
    std::u16string mask;
    int expected;
  };
  const Case cases[] = {
      {u"255.255.255.0", 24},   {u"255.255.0.0", 16},   {u"255.255.255.255", 32}, {u"", 0},
      {u"255.0.255.0", 16},     {u"255.255.128.0", 17}, {u"255.255.255.127", 24}, {u"24", 0},
      {u"256.0.0.0", 0},        {u"255.255.255.", 24},  {u"255.255.255.0.", 24},  {u"-1", 8},
      {u" 255.255.0.0", 16},    {u"255x.255", 16},      {u"255.255.255.255.255", 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputePrefixLength(c.mask), c.expected) << platform::ToUtf8(c.mask);
  }
}

TEST(ComputePrefixLength, PartsThatAreNoNumbersFail) {
  const std::u16string invalid[] = {u"255..0", u"mask", u".", u"255.x"};
  for (const auto& mask : invalid) {
    EXPECT_THROW(ComputePrefixLength(mask), std::invalid_argument) << platform::ToUtf8(mask);
  }
  EXPECT_THROW(ComputePrefixLength(u"99999999999.0"), std::out_of_range);
}
