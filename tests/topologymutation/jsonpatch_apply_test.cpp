/*
 * Checks the patch applier on small documents given as JSON text. A table pairs each document and
 * patch with the expected result, or with nothing when the patch has to be refused, and one loop
 * runs them all through ApplyPatchText. A separate test calls ApplyPatch with parsed operations to
 * pin down the error message and to show that a failure leaves the caller's document as it was.
 */
#include "topologymutation/jsonpatch_apply.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orlan::topologymutation {
namespace {

// One row of the table: doc, patch and want are JSON texts, and name is printed with a failed
// check to tell the rows apart.
struct Case {
  const char* name;
  const char* doc;
  const char* patch;
  std::optional<const char*> want;  // nullopt: the patch must fail
};

// Mostly the examples of RFC 6902 appendix A, plus the strictness the
// topology controller's applier has.
TEST(ApplyPatch, OperationsAndTheirErrors) {
  // Array indexes count at the moment each step runs. In "move an element", taking out "grass"
  // leaves all, cows, eat, so /foo/3 is then the end position and "grass" lands last. The end
  // index is likewise valid for an add: /a/1 appends to [1], while /a/2 is refused.
  const Case cases[] = {
      {"add a member", R"({"foo":"bar"})", R"([{"op":"add","path":"/baz","value":"qux"}])",
       R"({"foo":"bar","baz":"qux"})"},
      {"add replaces an existing member", R"({"a":1})", R"([{"op":"add","path":"/a","value":2}])", R"({"a":2})"},
      {"add inserts into an array", R"({"foo":["bar","baz"]})", R"([{"op":"add","path":"/foo/1","value":"qux"}])",
       R"({"foo":["bar","qux","baz"]})"},
      {"add appends with -", R"({"a":[1]})", R"([{"op":"add","path":"/a/-","value":2}])", R"({"a":[1,2]})"},
      {"add at the array's end index", R"({"a":[1]})", R"([{"op":"add","path":"/a/1","value":2}])", R"({"a":[1,2]})"},
      {"add past the array's end", R"({"a":[1]})", R"([{"op":"add","path":"/a/2","value":2}])", std::nullopt},
      {"add under a missing parent", R"({})", R"([{"op":"add","path":"/a/b","value":1}])", std::nullopt},
      {"add without a value", R"({})", R"([{"op":"add","path":"/a"}])", std::nullopt},
      {"add the whole document", R"({"a":1})", R"([{"op":"add","path":"","value":[1]}])", "[1]"},
      {"remove a member", R"({"baz":"qux","foo":"bar"})", R"([{"op":"remove","path":"/baz"}])", R"({"foo":"bar"})"},
      {"remove an element", R"({"foo":["bar","qux","baz"]})", R"([{"op":"remove","path":"/foo/1"}])",
       R"({"foo":["bar","baz"]})"},
      {"remove a missing member", R"({})", R"([{"op":"remove","path":"/a"}])", std::nullopt},
      {"remove from an empty array", R"({"a":[]})", R"([{"op":"remove","path":"/a/0"}])", std::nullopt},
      {"replace a member", R"({"baz":"qux"})", R"([{"op":"replace","path":"/baz","value":"boo"}])", R"({"baz":"boo"})"},
      {"replace a missing member", R"({})", R"([{"op":"replace","path":"/a","value":1}])", std::nullopt},
      {"move a member", R"({"foo":{"bar":"baz","waldo":"fred"},"qux":{"corge":"grault"}})",
       R"([{"op":"move","from":"/foo/waldo","path":"/qux/thud"}])",
       R"({"foo":{"bar":"baz"},"qux":{"corge":"grault","thud":"fred"}})"},
      {"move an element", R"({"foo":["all","grass","cows","eat"]})",
       R"([{"op":"move","from":"/foo/1","path":"/foo/3"}])", R"({"foo":["all","cows","eat","grass"]})"},
      {"move into its own child", R"({"a":{"b":{}}})", R"([{"op":"move","from":"/a","path":"/a/b/c"}])", std::nullopt},
      {"copy a member", R"({"a":{"x":1}})", R"([{"op":"copy","from":"/a","path":"/b"}])",
       R"({"a":{"x":1},"b":{"x":1}})"},
      {"copy from nowhere", R"({})", R"([{"op":"copy","from":"/a","path":"/b"}])", std::nullopt},
      {"test that holds", R"({"baz":"qux","foo":["a",2,"c"]})",
       R"([{"op":"test","path":"/baz","value":"qux"},{"op":"test","path":"/foo/1","value":2}])",
       R"({"baz":"qux","foo":["a",2,"c"]})"},
      {"test that fails", R"({"baz":"qux"})", R"([{"op":"test","path":"/baz","value":"bar"}])", std::nullopt},
      {"escaped tokens", R"({"/":1,"~":2})",
       R"([{"op":"replace","path":"/~1","value":3},{"op":"remove","path":"/~0"}])", R"({"/":3})"},
      {"bad escape", R"({"~":2})", R"([{"op":"remove","path":"/~2"}])", std::nullopt},
      {"index with a leading zero", R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/01"}])", std::nullopt},
      {"path through a scalar", R"({"a":1})", R"([{"op":"add","path":"/a/b","value":1}])", std::nullopt},
      {"pointer without a slash", R"({"a":1})", R"([{"op":"remove","path":"a"}])", std::nullopt},
      {"unknown op", R"({})", R"([{"op":"merge","path":"/a","value":1}])", std::nullopt},
      {"not a list of operations", R"({})", R"({"op":"add","path":"/a","value":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.doc);
    // A row with a broken document stops the whole test here, since the lines below dereference
    // doc.
    ASSERT_TRUE(doc.has_value()) << c.name;
    auto got = ApplyPatchText(*doc, c.patch);
    if (!c.want) {
      // Googletest evaluates the streamed text only when the check fails, that is when got holds a
      // value, so *got is not read from an error.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << json::serialize(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // Parsed values are compared rather than texts, so spacing in the expected JSON does not
    // matter.
    EXPECT_EQ(*got, *ParseJson(*c.want)) << c.name << ": " << json::serialize(*got);
  }
}

// The first operation is valid and the second is not, so an applier that worked directly on its
// input would leave b behind.
TEST(ApplyPatch, AFailingOperationLeavesNothingAppliedAndIsNamed) {
  auto doc = ParseJson(R"({"a":1})");
  auto ops = ParseJson(R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/c"}])");
  // A copy taken before the call gives the last check something independent to compare with.
  const json::value before = *doc;
  auto got = ApplyPatch(*doc, ops->get_array());
  ASSERT_FALSE(got.has_value());
  // Operations are numbered from 0, so the failing second one is "operation 1"; its op and path
  // follow in brackets, then the cause.
  EXPECT_EQ(got.error().message(), "operation 1 (remove /c): missing member c");
  EXPECT_EQ(*doc, before);
}

}  // namespace
}  // namespace orlan::topologymutation
