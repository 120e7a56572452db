/*
 * Checks the order that semver::Compare and CompareKube give to pairs of versions, and the text
 * rebuilt from loosely written ones. The order tests look at the sign of the result, not its size.
 */
#include <gtest/gtest.h>

#include "util/semver.hpp"

namespace orlan {
namespace {

TEST(SemverTest, PrecedenceAndForms) {
  auto v = [](const char* s) { return *semver::Parse(s); };
  EXPECT_LT(semver::Compare(v("1.2.0-rc.1"), v("1.2.0")), 0);
  EXPECT_LT(semver::Compare(v("1.2.0-alpha"), v("1.2.0-alpha.1")), 0);
  EXPECT_LT(semver::Compare(v("1.2.0-alpha.1"), v("1.2.0-alpha.beta")), 0);
  // Numeric pre-release parts compare as numbers; compared as text, beta.11 would come before
  // beta.2.
  EXPECT_LT(semver::Compare(v("1.2.0-beta.2"), v("1.2.0-beta.11")), 0);
  EXPECT_EQ(semver::Compare(v("1.2.0+build.7"), v("1.2.0")), 0);
  EXPECT_LT(semver::Compare(v("1.1.9"), v("1.2.0")), 0);
  EXPECT_EQ(semver::ParseTolerant(" v1.24 ")->String(), "1.24.0");
  EXPECT_EQ(semver::ParseTolerant("v01.024.3")->String(), "1.24.3");
  EXPECT_LT(semver::CompareKube("v1.32.9", "v1.33.0"), 0);
  EXPECT_EQ(semver::CompareKube("v1.33", "v1.33.0"), 0);
  EXPECT_LT(semver::CompareKube("1.40.0", "v1.0.0"), 0);  // invalid ranks lowest
  EXPECT_LT(semver::CompareKube("v1.33.0-rc.1", "v1.33.0"), 0);
  EXPECT_EQ(semver::CompareKube("v1.33.0+vmware.1", "v1.33.0"), 0);
}

}  // namespace
}  // namespace orlan
