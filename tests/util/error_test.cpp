/*
 * Checks the macros that unwrap a Result or leave the calling function with its error, unchanged
 * or behind a context message. The helpers take a wrap flag to run both forms on the same input.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/error.hpp"

namespace orlan {
namespace {

Result<int> Half(int n) {
  if (n % 2) return Fail("odd");
  return n / 2;
}

Result<int> Quarter(int n, bool wrap) {
  if (wrap) {
    ORLAN_ASSIGN_OR_RETURN(int h, Half(n), "first half");
    // For 6 the first half is 3, so the error comes from here; 5 already fails one line above.
    ORLAN_ASSIGN_OR_RETURN(int q, Half(h), "second half");
    return q;
  }
  ORLAN_ASSIGN_OR_RETURN(int h, Half(n));
  ORLAN_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int n, bool wrap) {
  if (wrap) {
    // Half's value is dropped; only its error matters here.
    ORLAN_RETURN_IF_ERROR(Half(n), fmt::format("checking {}", n));
  } else {
    ORLAN_RETURN_IF_ERROR(Half(n));
  }
  return Ok();
}

TEST(StatusMacrosTest, UnwrapOrReturnTheErrorAsIsOrWrapped) {
  EXPECT_EQ(Quarter(8, false).value(), 2);
  EXPECT_EQ(Quarter(8, true).value(), 2);
  EXPECT_EQ(Quarter(6, false).error().message(), "odd");
  EXPECT_EQ(Quarter(6, true).error().message(), "second half: odd");
  EXPECT_EQ(Quarter(5, true).error().message(), "first half: odd");
  EXPECT_TRUE(CheckEven(4, true));
  EXPECT_EQ(CheckEven(3, false).error().message(), "odd");
  EXPECT_EQ(CheckEven(3, true).error().message(), "checking 3: odd");
}

}  // namespace
}  // namespace orlan
