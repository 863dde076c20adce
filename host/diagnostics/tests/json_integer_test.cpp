/*
 * Runs jsonInteger over a table of JSON values and checks that it gives a 64-bit integer only for
 * whole, non-negative numbers.
 */
#include "host/diagnostics/diagnostic_values.h"

#include <gtest/gtest.h>

#include <limits>

namespace nuvrel::host {
namespace {

TEST(JsonIntegerTest, AcceptsIntegralNonNegativeNumbersOnly) {
  // The two large doubles sit on either side of the limit: 9223372036854774784.0 is the greatest
  // double below 2^63 and converts exactly, while 9223372036854775808.0 is 2^63 itself, one more
  // than int64 can hold.
  const struct {
    Value value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {Value(0), 0},
      {Value(8000), 8000},
      {Value(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {Value(12.0), 12},
      {Value(-0.0), 0},
      {Value(9223372036854774784.0), 9223372036854774784},
      {Value(-1), std::nullopt},
      {Value(-1.0), std::nullopt},
      {Value(12.5), std::nullopt},
      {Value(9223372036854775808.0), std::nullopt},
      {Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Value(true), std::nullopt},
      {Value(false), std::nullopt},
      {Value("12"), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonInteger(&c.value), c.expected) << Value::typeName(c.value.type());
  }
  EXPECT_EQ(jsonInteger(nullptr), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::host
