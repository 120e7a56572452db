/*
 * Checks base64 encoding and decoding against each other, against fixed texts, and against
 * malformed input with the exact error expected.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orlan::base64 {
namespace {

TEST(Base64, EncodesEveryLengthAndDecodesItBack) {
  // Lengths around the 12-byte vector steps and the 6-byte word steps, with
  // every byte value.
  std::string bytes;
  // 37 is odd, so the multiples run through all 256 byte values before repeating, and 300 bytes
  // cover them all.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view in(bytes.data(), n);
    const std::string text = Encode(in);
    ASSERT_EQ(text.size(), EncodedSize(n));
    EXPECT_TRUE(IsStandard(text)) << n;
    auto back = Decode(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, in) << n;
  }
  // A wrong alphabet used in both directions would survive the round trip above; fixed texts rule
  // that out. The bytes fb ff yield both + and /.
  EXPECT_EQ(Encode("hello\n"), "aGVsbG8K");
  EXPECT_EQ(Encode(std::string("\xfb\xff", 2)), "+/8=");
  std::string appended = "x";
  Append(appended, "a");
  EXPECT_EQ(appended, "xYQ==");
}

TEST(Base64, StandardTextsOnly) {
  struct Case {
    std::string_view text;
    bool standard;
    std::string_view error;  // of Decode, empty when it decodes
  };
  // Padding may only end the text: in YQ==YWJj the error names the first = at byte 2. In a=== it
  // names byte 1, as one character cannot hold a byte.
  for (const Case& c : std::initializer_list<Case>{
           {"", true, ""},
           {"YQ==", true, ""},
           {"YWI=", true, ""},
           {"YWJ", false, "base64: length is not a multiple of 4"},
           {"YW!j", false, "base64: illegal data at input byte 2"},
           {"YQ==YWJj", false, "base64: illegal data at input byte 2"},
           {"-_8=", false, "base64: illegal data at input byte 0"},
           {"a===", false, "base64: illegal data at input byte 1"},
           {"====", false, "base64: illegal data at input byte 0"},
       }) {
    EXPECT_EQ(IsStandard(c.text), c.standard) << c.text;
    auto decoded = Decode(c.text);
    EXPECT_EQ(decoded.has_value() ? std::string() : decoded.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orlan::base64
