/*
 * Checks that a Result converts implicitly from a value or fail() and tells them apart.
 */
#include <gtest/gtest.h>

#include "result.hpp"
TEST(Result, CarriesValueOrError) {
  velnor::Result<int> good = 3;
  velnor::Result<int> bad = velnor::fail("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
}
