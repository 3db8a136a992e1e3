/*
 * Runs CompareVersions over pairs of version strings in both directions, covering numeric parts,
 * leading zeros, text parts, differing lengths and an empty string.
 */
#include "updater/UpdVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(UpdVersion, ComparesPartsNumericallyElseByCodeUnits) {
  // Plain text order would put 2.10 before 2.9; as numbers, 10 > 9. The twenty-digit parts exceed
  // a signed 64-bit integer and differ only in their last digit.
  const struct {
    const char16_t* A;
    const char16_t* B;
    int Order;
  } cases[] = {
      {u"2.1.0.0", u"2.10.0.0", -1},
      {u"2.9.0.0", u"2.10.0.0", -1},
      {u"2.10.0.0", u"2.9.0.0", 1},
      {u"2.1.0.0", u"2.1.0.0", 0},
      {u"2.01.0.0", u"2.1.0.0", 0},
      {u"3.0.0.0", u"2.99.99.99", 1},
      {u"2.1", u"2.1.0", -1},
      {u"2.1.0.0", u"2.1.0.0b", -1},
      {u"2.1.a", u"2.1.b", -1},
      {u"2.10.beta", u"2.9.beta", 1},
      {u"12345678901234567890.1", u"12345678901234567891.0", -1},
      {u"", u"1", -1},
  };
  for (const auto& c : cases) {
    const int order = CompareVersions(c.A, c.B);
    // Reduces the result to -1, 0 or 1, since only its sign matters.
    EXPECT_EQ((order > 0) - (order < 0), c.Order);
    const int back = CompareVersions(c.B, c.A);
    EXPECT_EQ((back > 0) - (back < 0), -c.Order);
  }
}

}  // namespace
