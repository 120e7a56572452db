// Path resolution (GetVariable, GetStringVariable), Sanitize, the generic
// decode rule and the masking of the image policy webhook's client key.
#include <gtest/gtest.h>

#include "helpers/variables.hpp"

namespace orlan::helpers {
namespace {

// A variable map as the template walk builds it.
const VariableMap& Variables() {
  static const VariableMap vars = {
      {"builtin",
       R"({ "cluster": {"name": "c1", "network": {"pods": ["10.0.0.0/16"]}},
            "controlPlane": {"version": "v1.30.1"} })"},
      {"nodePoolLabels", R"([{"key":"a","value":"b"},{"key":"c"},{"key":"e"}])"},
      {"broken", R"({"bad)"},
      {"str", R"("text")"},
      {"nothing", "null"},
  };
  return vars;
}

// "found:<json>", "absent" or "error:<message>".
std::string Found(const Result<std::optional<std::string_view>>& r) {
  if (!r) return "error:" + r.error().message();
  return r->has_value() ? "found:" + std::string(**r) : "absent";
}

TEST(GetVariableTest, ResolvesDottedPathsWithIndexes) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      // One segment: the stored text unchanged, whitespace included.
      {"builtin", "found:" + Variables().at("builtin")},
      {"builtin.controlPlane.version", R"(found:"v1.30.1")"},
      {"builtin.cluster.network", R"(found:{"pods":["10.0.0.0/16"]})"},
      {"builtin.cluster.network.pods[0]", R"(found:"10.0.0.0/16")"},
      {"nodePoolLabels[0]", R"(found:{"key":"a","value":"b"})"},
      {"nodePoolLabels[+2].key", R"(found:"e")"},
      {"nothing", "found:null"},
      // Missing variables and members are absence, not errors.
      {"missing", "absent"},
      {"missing[0].x", "absent"},
      {"builtin.machineDeployment.class", "absent"},
      {"builtin.controlPlane.version.major", "absent"},
      {"nodePoolLabels[1].value", "absent"},
      {"nothing.x", "absent"},
      // Everything else is an error.
      {"nodePoolLabels[5]", R"(error:variable "nodePoolLabels[5]" is invalid: array does not have index 5)"},
      {"builtin.cluster.network.pods[1]",
       R"(error:variable "builtin.cluster.network.pods[1]" is invalid: array does not have index 1)"},
      {"builtin[0]", R"(error:variable "builtin[0]" is invalid: failed to get array "builtin": )"
                     R"(json: cannot unmarshal object into Go value of type []interface {})"},
      {"builtin.cluster.name[0]", R"(error:variable "builtin.cluster.name[0]" is invalid: failed to get array "name": )"
                                  R"(json: cannot unmarshal string into Go value of type []interface {})"},
      {"nodePoolLabels[x]",
       R"(error:variable "nodePoolLabels[x]" is invalid: failed to parse array index in path segment )"
       R"("nodePoolLabels[x]": strconv.Atoi: parsing "x": invalid syntax)"},
      {"nodePoolLabels[99999999999999999999]",
       R"(error:variable "nodePoolLabels[99999999999999999999]" is invalid: failed to parse array index in path )"
       R"(segment "nodePoolLabels[99999999999999999999]": strconv.Atoi: parsing "99999999999999999999": value )"
       R"(out of range)"},
      {"nodePoolLabels[-1]",
       R"(error:variable "nodePoolLabels[-1]" is invalid: invalid array index -1 in path segment )"
       R"("nodePoolLabels[-1]")"},
      {"nodePoolLabels[0", R"(error:variable "nodePoolLabels[0" is invalid: failed to parse path segment )"
                           R"("nodePoolLabels[0")"},
      {"nodePoolLabels]0[",
       R"(error:variable "nodePoolLabels]0[" is invalid: failed to parse array index in path segment )"
       R"("nodePoolLabels]0[": strconv.Atoi: parsing "": invalid syntax)"},
      {"builtin.cluster]", R"(error:variable "builtin.cluster]" has invalid syntax: failed to parse path )"
                           R"(segment "cluster]")"},
      {"builtin.cluster.network.pods[a]",
       R"(error:variable "builtin.cluster.network.pods[a]" has invalid syntax: failed to parse array index in )"
       R"(path segment "pods[a]": strconv.Atoi: parsing "a": invalid syntax)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(GetVariable(Variables(), c.path)), c.want) << c.path;
}

TEST(GetVariableTest, StoredTextThatDoesNotParseWrapsTheParserError) {
  auto r = GetVariable(Variables(), "broken.x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(R"(cannot parse variable "broken": {"bad: )")) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_FALSE(r.error().cause()->message().empty());
  // A one-segment path returns the stored text without parsing it.
  EXPECT_EQ(Found(GetVariable(Variables(), "broken")), R"(found:{"bad)");
}

TEST(GetVariableTest, ParseErrorsNeverShowTheClientKey) {
  const VariableMap vars = {{"security", R"({"imagePolicy":{"webhook":{"spec":{"clientKey":"TOPSECRET",})"}};
  auto r = GetVariable(vars, "security.imagePolicy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("TOPSECRET"), std::string::npos) << r.error().message();
}

TEST(GetStringVariableTest, RequiresAJsonString) {
  const VariableMap vars = {
      {"str", R"( "a\"b\u00e9" )"},
      {"null", "null"},
      {"number", "5"},
      {"bool", "true"},
      {"object", R"({"k":"v"})"},
      {"list", R"(["x"])"},
      {"nested", R"({"k":"v"})"},
  };
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"str", "found:a\"b\xc3\xa9"},
      {"nested.k", "found:v"},
      {"missing", "absent"},
      {"nested.missing", "absent"},
      {"null", "error:invalid syntax"},
      {"number", "error:invalid syntax"},
      {"bool", "error:invalid syntax"},
      {"object", "error:invalid syntax"},
      {"list", "error:invalid syntax"},
      // Resolution errors pass unchanged.
      {"list[3]", R"(error:variable "list[3]" is invalid: array does not have index 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(GetStringVariable(vars, c.path)), c.want) << c.path;
}

TEST(SanitizeTest, DropsBackslashesBeforeQuotes) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({\"httpProxy\":\"http://p\"})", R"({"httpProxy":"http://p"})"},
      {R"(it\'s)", "it's"},
      {R"(\\")", R"(\")"},  // left to right: the second backslash pairs with the quote
      {R"(a\\b\n)", R"(a\\b\n)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.raw), c.want) << c.raw;
}

TEST(DecodeVariableTest, AppliesSanitizeAndWrapsEachFailure) {
  const VariableMap vars = {
      {"escaped", R"({\"a\":\"1\"})"},
      {"quoted", R"({"a":"say \"hi\""})"},
      {"wrong", R"({"a":1})"},
      {"deep", "{"},
  };
  const auto decode = [&](std::string_view path, bool sanitize = true) {
    return DecodeVariable<api::v1alpha1::StringMap>(vars, path, "could not load X", "unmarshal X", sanitize);
  };
  EXPECT_EQ(decode("escaped").value(), (api::v1alpha1::StringMap{{"a", "1"}}));
  EXPECT_EQ(decode("missing").value(), std::nullopt);
  // An escaped quote inside a JSON string loses its backslash and breaks the text.
  EXPECT_TRUE(decode("quoted").error().message().starts_with("unmarshal X: ")) << decode("quoted").error().message();
  EXPECT_EQ(decode("quoted", /*sanitize=*/false).value(), (api::v1alpha1::StringMap{{"a", R"(say "hi")"}}));
  EXPECT_EQ(decode("wrong").error().message(),
            "unmarshal X: json: cannot unmarshal number into Go value of type string");
  EXPECT_TRUE(decode("deep.a").error().message().starts_with(R"(could not load X: cannot parse variable "deep": {)"));
}

// Members and list elements decode like whole variables: from the value they
// name, the clean-up applied when their text needs it, each failure wrapped.
TEST(DecodeVariableTest, MembersAndElementsDecodeFromTheirValues) {
  const VariableMap vars = {
      {"outer", R"({"inner":{"a":"1","b":"2"},"n":{"a":3},"q":{"a":"say \"hi\""}})"},
      {"list", R"([{"a":"x"},{"m":{"b":"y"}},7])"},
  };
  struct Case {
    std::string path;
    bool sanitize;
    std::optional<api::v1alpha1::StringMap> want;  // nullopt: absent
    std::string error;                               // the start of the message, when it fails
  };
  const Case cases[] = {
      {"outer.inner", true, api::v1alpha1::StringMap{{"a", "1"}, {"b", "2"}}, ""},
      {"list[0]", true, api::v1alpha1::StringMap{{"a", "x"}}, ""},
      {"list[1].m", true, api::v1alpha1::StringMap{{"b", "y"}}, ""},
      {"outer.missing", true, std::nullopt, ""},
      {"outer.q", false, api::v1alpha1::StringMap{{"a", R"(say "hi")"}}, ""},
      {"outer.q", true, std::nullopt, "unmarshal X: "},
      {"outer.n", true, std::nullopt, "unmarshal X: json: cannot unmarshal number into Go value of type string"},
      {"list[2]", true, std::nullopt, "unmarshal X: json: cannot unmarshal number into Go value of type map"},
      {"list[5]", true, std::nullopt, R"(could not load X: variable "list[5]" is invalid: array does not have index 5)"},
  };
  for (const Case& c : cases) {
    auto got = DecodeVariable<api::v1alpha1::StringMap>(vars, c.path, "could not load X", "unmarshal X", c.sanitize);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.path << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(MaskSecurityClientKeyTest, ReplacesEveryClientKeyValue) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({"webhook":{"spec":{"clientKey":"SECRET","server":"s"}}})",
       R"({"webhook":{"spec":{"clientKey":"<redacted>","server":"s"}}})"},
      {R"({\"clientKey\":\"SECRET\",\"x\":1})", R"({\"clientKey\":\"<redacted>\",\"x\":1})"},
      {R"({"clientKey" : "SE\"CR\\ET", "a":{"clientKey":"TWO"}})",
       R"({"clientKey" : "<redacted>", "a":{"clientKey":"<redacted>"}})"},
      {R"({"clientKey":12345})", R"({"clientKey":"<redacted>"})"},
      {R"({"clientKey":{"k":"SECRET"}})", R"({"clientKey":"<redacted>"})"},
      // Text that ends inside the value is masked to its end.
      {R"({"clientKey":"SECR)", R"({"clientKey":"<redacted>")"},
      {R"({"clientKey":)", R"({"clientKey":"<redacted>")"},
      // Other keys and values that merely mention the name stay.
      {R"({"clientKeyFile":"/k","note":"clientKey"})", R"({"clientKeyFile":"/k","note":"clientKey"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecurityClientKey(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace orlan::helpers
