/*
 * Checks that duration texts parse, print in one canonical form, and fail with the expected
 * messages.
 */
#include <gtest/gtest.h>

#include "util/duration.hpp"

namespace orlan {
namespace {

TEST(DurationTest, ParsesAndFormatsLikeKubernetesSettings) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  for (const Case& c : {Case{"8m0s", "8m0s"}, Case{"1h30m", "1h30m0s"}, Case{"1.5s", "1.5s"}, Case{"500ms", "500ms"},
                        Case{"8m20.9s", "8m20.9s"}, Case{"-2h", "-2h0m0s"}, Case{"0", "0s"}, Case{"1us", "1µs"},
                        Case{"1.5µs", "1.5µs"}, Case{"100ns", "100ns"}, Case{"+3m", "3m0s"}}) {
    auto d = duration::Parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(duration::Format(*d), c.canonical) << c.in;
  }
  // The text is 500.9 seconds; integer division by kSecond drops the fraction.
  EXPECT_EQ(*duration::Parse("8m20.9s") / duration::kSecond, 500);
  // The last text is well formed, but that many hours would overflow a 64-bit count of
  // nanoseconds. A bare 8 fails for want of a unit, while a bare 0 is accepted above.
  for (const char* bad : {"", "8", "abc", "1x", "1.s.", "-", "9999999999h"}) {
    EXPECT_FALSE(duration::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(duration::Parse("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(duration::Parse("8").error().message(), "time: missing unit in duration \"8\"");
}

}  // namespace
}  // namespace orlan
