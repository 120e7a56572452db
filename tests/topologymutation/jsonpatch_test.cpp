/*
 * Checks that the patch generator describes the change from one JSON document to another. Most
 * tests make a round trip: Diff produces operations, the support applier runs them on the
 * original, and the result has to equal the target. DiffText, which writes the patch directly as
 * text, is held to the same operations in serialized form. Further tests fix exact operations,
 * their order, pointer escaping and deep nesting, and the last two cover CreateJSONPatch.
 */
#include <gtest/gtest.h>

#include "support/jsonpatch_apply.hpp"
#include "topologymutation/jsonpatch.hpp"
#include "topologymutation/walker.hpp"

namespace orlan::topologymutation {
namespace {

// For valid literals only: the result is dereferenced without a check.
json::value J(std::string_view text) { return *ParseJson(text); }

// A document whose added value serializes to well over 4 KiB, with escapes.
const std::string kLongValueText = [] {
  std::string t = R"({"f":[)";
  for (int i = 0; i < 400; ++i) t += (i > 0 ? "," : "") + std::string(R"("line \"quoted\" and\ttab")");
  return t + "]}";
}();
// Has to stay below kLongValueText: namespace-scope variables in a file are initialized in order
// of definition, and this pointer refers to that string's buffer.
const char* const kLongValue = kLongValueText.c_str();

// from and to are JSON texts; name becomes part of the test's name, so it may hold only letters,
// digits and underscores and must be unique.
struct DiffCase {
  const char* name;
  const char* from;
  const char* to;
};

// The leading :: is needed because orlan::testing hides googletest's namespace in here.
class DiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffTest, ApplyingTheDiffGivesTheTarget) {
  const auto& c = GetParam();
  const json::value from = J(c.from);
  const json::value to = J(c.to);
  const json::array ops = Diff(from, to);
  auto applied = testing::ApplyPatch(from, ops);
  ASSERT_TRUE(applied.has_value()) << applied.error().message() << " ops=" << json::serialize(ops);
  // Comparing serialized texts makes the order of members count as well, which comparing the
  // values would not.
  EXPECT_EQ(json::serialize(*applied), json::serialize(to)) << json::serialize(ops);
  // The text written straight is the records' serialization, byte for byte.
  EXPECT_EQ(DiffText(from, to), ops.empty() ? "[]" : json::serialize(ops));
}

INSTANTIATE_TEST_SUITE_P(
    Documents, DiffTest,
    ::testing::Values(DiffCase{"equal", R"({"a":1,"b":[1,2]})", R"({"a":1,"b":[1,2]})"},
                      DiffCase{"member_added_removed_changed", R"({"a":1,"b":2,"c":{"d":3}})",
                               R"({"a":1,"c":{"d":4},"e":[5]})"},
                      DiffCase{"array_longer", R"({"l":["x"]})", R"({"l":["x","y","z"]})"},
                      DiffCase{"array_shorter", R"({"l":["x","y","z"]})", R"({"l":["y"]})"},
                      DiffCase{"array_emptied", R"({"l":[1,2,3]})", R"({"l":[]})"},
                      DiffCase{"nested_changes", R"({"s":{"t":{"u":[{"a":1},{"b":2}]}}})",
                               R"({"s":{"t":{"u":[{"a":1,"c":3},{"b":3}]}}})"},
                      DiffCase{"type_changes", R"({"a":{"x":1},"b":[1],"c":"s"})", R"({"a":[1],"b":{"x":1},"c":null})"},
                      DiffCase{"escaped_keys", R"({"a/b":{"c~d":1},"~":2})", R"({"a/b":{"c~d":2,"e/~f":3},"~":3})"},
                      DiffCase{"numbers_by_kind", R"({"n":1})", R"({"n":1.0})"},
                      DiffCase{"texts_to_escape", R"({"q\"\\\u0001\n":"a"})",
                               R"({"q\"\\\u0001\n":"\u00e9\t\"x\"\u001f","k\u2028/~":{"\u0000":[-1.5e300,true]}})"},
                      DiffCase{"value_longer_than_a_chunk", R"({"f":[]})", kLongValue}),
    [](const auto& info) { return info.param.name; });

// The key a/b~c must become a~1b~0c in the path, or the slash would be read as a step into a
// nested member.
TEST(DiffTest, EscapesPointerTokens) {
  const json::array ops = Diff(J(R"({})"), J(R"({"a/b~c":1})"));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].at("path").as_string(), "/a~1b~0c");
  EXPECT_EQ(ops[0].at("op").as_string(), "add");
}

TEST(DiffTest, DocumentsNestedToTheDepthLimit) {
  // {"k":{"k":...{"k":1}}} as deep as a request may be, changed at the bottom.
  auto nested = [](std::string_view leaf) {
    // With a depth of 2 and leaf 1 this gives {"k":{"k":1}}, and the path built below would be
    // /k/k.
    std::string text;
    for (size_t i = 0; i < kMaxJsonDepth; ++i) text += R"({"k":)";
    text += leaf;
    text.append(kMaxJsonDepth, '}');
    return J(text);
  };
  const json::value from = nested("1");
  const json::value to = nested(R"("two")");
  const json::array ops = Diff(from, to);
  // One operation at the full path shows that the comparison goes down to the leaf instead of
  // replacing an object higher up.
  ASSERT_EQ(ops.size(), 1u);
  std::string path;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) path += "/k";
  EXPECT_EQ(ops[0].at("op").as_string(), "replace");
  EXPECT_EQ(ops[0].at("path").as_string(), path);
  auto applied = testing::ApplyPatch(from, ops);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_EQ(*applied, to);
  EXPECT_TRUE(Diff(from, from).empty());
}

// Members are matched at their own places first; wherever they are, removals
// and changes come in the order of the original's members, then additions in
// the order of the changed document's.
TEST(DiffTest, OperationOrderDoesNotDependOnWhereMembersAre) {
  struct Case {
    const char* from;
    const char* to;
    const char* ops;
  };
  // In the fourth case x stands second in the target, yet its add comes last, after the replace of
  // /a, the remove of /b and the replace of /c. The last case changes nothing in a, so only
  // members of b appear although both objects have moved.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":3,"c":4,"d":5})",
       R"([{"op":"replace","path":"/b","value":3},{"op":"add","path":"/c","value":4},)"
       R"({"op":"add","path":"/d","value":5}])"},
      {R"({"a":1,"b":2,"c":3})", R"({"c":3,"a":1,"d":4})",
       R"([{"op":"remove","path":"/b"},{"op":"add","path":"/d","value":4}])"},
      {R"({"a":1,"b":2})", R"({"a":1,"c":5,"b":3})",
       R"([{"op":"replace","path":"/b","value":3},{"op":"add","path":"/c","value":5}])"},
      {R"({"a":1,"b":2,"c":3})", R"({"a":0,"x":1,"c":4})",
       R"([{"op":"replace","path":"/a","value":0},{"op":"remove","path":"/b"},)"
       R"({"op":"replace","path":"/c","value":4},{"op":"add","path":"/x","value":1}])"},
      {R"({"a":1,"b":2,"c":3})", R"({"b":2})", R"([{"op":"remove","path":"/a"},{"op":"remove","path":"/c"}])"},
      {R"({"a":{"x":1},"b":{"y":2}})", R"({"b":{"y":3,"z":1},"a":{"x":1}})",
       R"([{"op":"replace","path":"/b/y","value":3},{"op":"add","path":"/b/z","value":1}])"},
  };
  for (const Case& c : cases) {
    // The patch is compared as text, so the order of the operations is part of the check.
    EXPECT_EQ(DiffText(J(c.from), J(c.to)), c.ops) << c.from << " -> " << c.to;
    auto applied = testing::ApplyPatch(J(c.from), Diff(J(c.from), J(c.to)));
    ASSERT_TRUE(applied.has_value());
    // Values are compared here because a patch does not reorder members: the second case ends with
    // a before c, while its target has c first.
    EXPECT_EQ(*applied, J(c.to));
  }
}

// No change still gives a valid patch document, an empty list, and not an empty text.
TEST(CreateJSONPatchTest, EqualDocumentsGiveEmptyList) {
  auto p = CreateJSONPatch(J(R"({"a":[1,{"b":""}],"c":{}})"), J(R"({"a":[1,{"b":""}],"c":{}})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "[]");
}

// The old list has one element, so "b" is added at /l/1, its end index; neither "a" nor the whole
// list is written again.
TEST(CreateJSONPatchTest, AppendOnlyListGivesAddsOnly) {
  auto p = CreateJSONPatch(J(R"({"l":["a"]})"), J(R"({"l":["a","b"]})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, R"([{"op":"add","path":"/l/1","value":"b"}])");
}

}  // namespace
}  // namespace orlan::topologymutation
