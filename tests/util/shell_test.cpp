/*
 * Pins down which texts ShellQuote leaves bare and which it wraps, and which registry hosts
 * ValidateRegistryHost takes or refuses with an error that names the setting.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/shell.hpp"

namespace orlan {
namespace {

TEST(ShellQuoteTest, OrdinaryValuesKeepTheirText) {
  EXPECT_EQ(shell::ShellQuote("http://proxy.example:3128"), "http://proxy.example:3128");
  EXPECT_EQ(shell::ShellQuote("10.0.0.0/8,.svc,user@host%1+x=y"), "10.0.0.0/8,.svc,user@host%1+x=y");
}

TEST(ShellQuoteTest, AnythingElseBecomesOneQuotedWord) {
  EXPECT_EQ(shell::ShellQuote(""), "''");
  EXPECT_EQ(shell::ShellQuote("a b"), "'a b'");
  EXPECT_EQ(shell::ShellQuote("x; rm -rf /"), "'x; rm -rf /'");
  // A single quote cannot stand inside single quotes, so the word is closed, the quote is added in
  // double quotes and the word is reopened; the shell joins the three pieces into one word.
  EXPECT_EQ(shell::ShellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell::ShellQuote("$(id)`id`"), "'$(id)`id`'");
}

TEST(ValidateRegistryHostTest, AcceptsPlainHostsOnly) {
  for (const char* ok : {"registry.example.com", "reg.example:8443/library", "10.1.2.3:5000", "[fd00::1]:5000/a/b",
                         "harbor.local/project/", "my_registry-1.internal/x.y/z_1"}) {
    EXPECT_TRUE(shell::ValidateRegistryHost(ok, "imageRepository.host").has_value()) << ok;
  }
  for (const char* bad : {"", "reg example", "reg;id", "reg/../etc", "reg/./x", "reg:port", "reg:", "\"reg\"",
                          "reg/$(id)", "reg//x", "reg:123456", "[zz::1]"}) {
    auto s = shell::ValidateRegistryHost(bad, "imageRepository.host");
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_NE(s.error().message().find("imageRepository.host"), std::string::npos);
  }
}

}  // namespace
}  // namespace orlan
