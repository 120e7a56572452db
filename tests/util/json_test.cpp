// The depth bound on parsed JSON.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

}  // namespace
}  // namespace orlan
