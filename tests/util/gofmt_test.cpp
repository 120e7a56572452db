#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/gofmt.hpp"

namespace orlan {
namespace {

// Quoting looks at sixteen bytes at a time: every character that is escaped,
// or just not, at every place around and across those steps.
TEST(GoQuoteTest, EscapesAtEveryOffset) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\t", "\\t"},
      {"\a", "\\a"},
      {"\x01", "\\x01"},
      {"\x1f", "\\x1f"},
      {"\x7f", "\\x7f"},
      {"\xff", "\\xff"},
      {"\xc3", "\\xc3"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {" ", " "},
      {"~", "~"},
      {"!", "!"},
      {std::string(1, '\0'), "\\x00"},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before < 36; ++before) {
      const std::string a(before, 'a');
      const std::string b(35 - before, 'b');
      EXPECT_EQ(gofmt::Quote(a + c.text + b), "\"" + a + c.quoted + b + "\"") << before << " " << c.quoted;
    }
  }
  // Long texts are written in blocks of 4096 bytes; a UTF-8 sequence across a
  // block's edge stays whole, and a text of nothing but escapes fits.
  for (size_t at : {4093, 4094, 4095, 4096, 4097}) {
    std::string text(6000, 'x');
    text.replace(at, 4, "\xf0\x9f\x99\x82");
    text[at - 1] = '\n';
    std::string want = text;
    want.replace(at - 1, 1, "\\n");
    EXPECT_EQ(gofmt::Quote(text), "\"" + want + "\"") << at;
  }
  // Short texts: every place of every length up to 24.
  for (size_t n = 1; n <= 24; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (const Case& c : cases) {
        const std::string text = std::string(at, 'm') + c.text + std::string(n - at - 1, 'm');
        EXPECT_EQ(gofmt::Quote(text), "\"" + std::string(at, 'm') + c.quoted + std::string(n - at - 1, 'm') + "\"")
            << n << " " << at << " " << c.quoted;
      }
    }
  }
  std::string escapes;
  for (int i = 0; i < 5000; ++i) escapes += "\x01\xff";
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "\\x01\\xff";
  EXPECT_EQ(gofmt::Quote(escapes), "\"" + want + "\"");
  EXPECT_EQ(gofmt::Quote(""), "\"\"");
  EXPECT_EQ(gofmt::Quote(std::string(40, 'x')), "\"" + std::string(40, 'x') + "\"");
}


// Keys in byte order whatever order they come in; a key given twice shows its
// first value, as a map made from the pairs would hold it.
TEST(GoMapTest, KeysSortedFirstValueKept) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Pairs pairs;
    const char* text;
  } cases[] = {
      {{}, "map[]"},
      {{{"b", "2"}, {"a", "1"}, {"B", "3"}}, "map[B:3 a:1 b:2]"},
      {{{"k", "first"}, {"a", ""}, {"k", "second"}}, "map[a: k:first]"},
      {{{"x", "1"}, {"x", "2"}}, "map[x:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(gofmt::Map(c.pairs), c.text);
  const std::map<std::string, std::string> sorted = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(gofmt::Map(sorted), "map[a:1 b:2]");
}

}  // namespace
}  // namespace orlan
