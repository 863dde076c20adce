/*
 * Checks that equality of values is strict about type and exact number, and that a map remembers
 * the order in which its keys first came, which also counts when two maps are compared.
 */
#include "base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nuvrel {
namespace {

TEST(ValueTest, EqualityIsExactAcrossTypes) {
  EXPECT_NE(Value(1), Value(1.0));
  // Plain double comparison would give the opposite answer both here and for the NaN pair below.
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(Bytes{'a'}), Value("a"));
  EXPECT_EQ(Value(ValueList{1, "a", nullptr}), Value(ValueList{1, "a", nullptr}));
  EXPECT_NE(Value(ValueList{1.0}), Value(ValueList{1}));
}

TEST(ValueTest, MapKeepsInsertionOrderAndOrderCountsForEquality) {
  ValueMap m{{"b", 1}, {"a", 2}};
  m.set("c", 3);
  m.set("b", 4);  // replaced in place, order unchanged
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entries()[0].first, "b");
  EXPECT_EQ(m.at("b"), Value(4));
  EXPECT_NE(ValueMap({{"a", 1}, {"b", 2}}), ValueMap({{"b", 2}, {"a", 1}}));
  EXPECT_TRUE(m.remove("a"));
  EXPECT_FALSE(m.remove("a"));
  EXPECT_EQ(*Value(m).get("c"), Value(3));
  // A lookup in a value that holds no map gives a null pointer.
  EXPECT_EQ(Value(1).get("c"), nullptr);
}

}  // namespace
}  // namespace nuvrel
