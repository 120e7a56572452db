// The depth bound on parsed JSON, and the compact writer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>

#include "util/json.hpp"

namespace orlan {
namespace {

// `levels` arrays and objects nested in turn around 1.
std::string Nested(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += i % 2 ? R"({"k":)" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + "1" + close;
}

size_t Depth(const json::value& v) {
  size_t depth = 0;
  const json::value* p = &v;
  while (p->is_structured()) {
    ++depth;
    p = p->is_array() ? &p->get_array().at(0) : &p->get_object().begin()->value();
  }
  return depth;
}

TEST(ParseJsonTest, NestingUpToTheLimitIsAccepted) {
  for (size_t levels : {size_t{0}, size_t{1}, size_t{30}, kMaxJsonDepth - 1, kMaxJsonDepth}) {
    auto v = ParseJson(Nested(levels));
    ASSERT_TRUE(v.has_value()) << levels << ": " << v.error().message();
    EXPECT_EQ(Depth(*v), levels);
  }
  // Breadth is not depth.
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) wide += i ? ",[[1]]" : "[[1]]";
  EXPECT_TRUE(ParseJson(wide + "]").has_value());
}

TEST(ParseJsonTest, DeeperNestingIsRejectedNamingTheLimit) {
  const std::string expected = fmt::format("JSON nesting depth exceeds the limit of {} levels", kMaxJsonDepth);
  json::monotonic_resource arena;
  for (const std::string& text : {Nested(kMaxJsonDepth + 1), Nested(100000), std::string(100000, '['),
                                  R"({"items":[{"object":)" + Nested(kMaxJsonDepth) + "}]}"}) {
    auto v = ParseJson(text, &arena);
    ASSERT_FALSE(v.has_value()) << text.size();
    EXPECT_EQ(v.error().message(), expected);
  }
  // Other faults keep the parser's own message.
  auto bad = ParseJson("[1,");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("depth"), std::string::npos) << bad.error().message();
}

// The writer gives json::serialize's bytes: every kind of value, numbers at
// their limits, and strings with every byte value at every place around the
// sixteen-byte steps of its scan.
TEST(AppendJsonTest, WritesWhatTheSerializerWrites) {
  std::vector<json::value> docs = {
      nullptr,
      true,
      false,
      0,
      -1,
      INT64_MIN,
      INT64_MAX,
      UINT64_MAX,
      0.0,
      -0.0,
      1.5,
      1e300,
      -2.5e-300,
      1.0,
      json::array{},
      json::object{},
      json::parse(R"({"a":[1,{"b":null,"c":[[],{}]}],"d":"e","":{"":""}})"),
      json::parse(R"(["\u0000\u001f\u007f\u00e9\u2028","\b\f\n\r\t\"\\/"])"),
  };
  for (int b = 0; b < 256; ++b) {
    for (size_t before = 0; before < 34; ++before) {
      std::string text(before, 'a');
      text += static_cast<char>(b);
      text.append(33 - before, 'z');
      docs.emplace_back(json::string(text));
    }
  }
  // Long strings are written in blocks of 4096 bytes: escapes on and around
  // the block edges, and a string of nothing but escapes.
  for (size_t at : {4094, 4095, 4096, 4097, 8191, 8192}) {
    std::string text(9000, 'x');
    text[at] = '\n';
    text[at + 1] = '"';
    text[at - 1] = '\x01';
    docs.emplace_back(json::string(text));
  }
  docs.emplace_back(json::string(std::string(10000, '\x1f')));
  // Short texts are looked at eight bytes at a time, the last eight
  // overlapping: an escape at every place of every length up to 24.
  for (size_t n = 1; n <= 24; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (char c : {'"', '\\', '\n', '\x7f', '\x01'}) {
        std::string text(n, 'm');
        text[at] = c;
        docs.emplace_back(json::string(text));
      }
    }
  }
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? rng() % 0x28 : 0x20 + rng() % 0x60);
    docs.emplace_back(json::object{{text, json::array{text, static_cast<int64_t>(rng())}}});
  }
  for (const json::value& doc : docs) {
    std::string out = "prefix";
    AppendJson(out, doc);
    std::string want = "prefix";
    want += json::serialize(doc);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace orlan
