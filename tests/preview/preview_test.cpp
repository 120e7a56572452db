#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "preview/documents.hpp"
#include "preview/node_view.hpp"
#include "preview/variables.hpp"

namespace orlan::preview {
namespace {

json::value Json(std::string_view text) { return json::parse(text); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ReadDocuments, StreamsListsAndScalars) {
  auto docs = ReadDocuments(
      "# a comment\n---\nkind: A\nn: 1\nf: 1.5\nb: true\nz: null\nq: '1'\nbig: 99999999999999999999\n"
      "---\n---\n[{kind: B}, {kind: C}]\n---\nkind: List\nitems:\n- {kind: D}\n",
      "in.yaml");
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_EQ(json::serialize((*docs)[0].value),
            R"({"kind":"A","n":1,"f":1.5E0,"b":true,"z":null,"q":"1","big":"99999999999999999999"})");
  EXPECT_EQ((*docs)[0].source, "in.yaml");
  EXPECT_EQ((*docs)[3].source, "in.yaml, document 4");
  EXPECT_EQ(json::serialize((*docs)[1].value), R"({"kind":"B"})");
  EXPECT_EQ(json::serialize((*docs)[3].value), R"({"kind":"D"})");
}

TEST(ReadDocuments, ErrorsNameTheSourceAndLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: 1\na: 2\n", "in.yaml:2:1: mapping key \"a\" already defined"},
      {"a: [\n", "in.yaml:2:1: "},
      {"just text\n", "in.yaml:1:1: a manifest must be a mapping"},
      {std::string(200, '[') + std::string(200, ']'), "nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto docs = ReadDocuments(c.text, "in.yaml");
    ASSERT_FALSE(docs) << c.text;
    EXPECT_NE(docs.error().message().find(c.error), std::string::npos) << docs.error().message();
  }
}

// Each schema rule, and what OpenAPI adds to JSON Schema, with its field error.
TEST(VariableSchema, FieldErrors) {
  const struct {
    const char* schema;
    const char* value;
    std::vector<std::string> errors;
  } cases[] = {
      {R"({"type":"string","pattern":"^[a-z]+$"})", R"("Ab")", {R"(v: Invalid value: "Ab": should match '^[a-z]+$')"}},
      {R"({"type":"string","minLength":2})", R"("é")", {R"(v: Invalid value: "é": should be at least 2 chars long)"}},
      {R"({"type":"string","maxLength":2})", R"("abc")", {"v: Too long: may not be longer than 2"}},
      {R"({"type":"integer","minimum":1,"maximum":3})",
       "0",
       {"v: Invalid value: 0: should be greater than or equal to 1"}},
      {R"({"type":"integer","maximum":3,"exclusiveMaximum":true})",
       "3",
       {"v: Invalid value: 3: should be less than 3"}},
      {R"({"type":"integer"})", "1.5", {R"(v: Invalid value: "number": must be of type integer)"}},
      {R"({"type":"array","maxItems":1,"items":{"type":"string"}})",
       R"(["a",2])",
       {"v: Too many: 2: must have at most 1 items", R"(v[1]: Invalid value: "integer": must be of type string)"}},
      {R"({"type":"array","uniqueItems":true})", R"([1,1])", {"v: Invalid value: [1,1]: shouldn't contain duplicates"}},
      {R"({"type":"string","enum":["a","b"]})", R"("c")", {R"(v: Unsupported value: "c": supported values: "a", "b")"}},
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}}})",
       R"({"b":1})",
       {"v.a: Required value", "v.b: Invalid value: 1: field not declared in the variable's schema"}},
      {R"({"type":"object","additionalProperties":{"type":"integer"}})",
       R"({"k":"1"})",
       {R"(v.k: Invalid value: "string": must be of type integer)"}},
      {R"({"type":"object","x-kubernetes-preserve-unknown-fields":true})", R"({"any":1})", {}},
      {R"({"type":"string","nullable":true})", "null", {}},
      {R"({"type":"string"})", "null", {R"(v: Invalid value: "null": must be of type string)"}},
      {R"({"x-kubernetes-int-or-string":true})",
       "true",
       {R"(v: Invalid value: "boolean": must be of type integer or string)"}},
      {R"({"x-kubernetes-int-or-string":true})", R"("25%")", {}},
      {R"({"type":"integer","format":"int32"})", "2147483648", {"v: Invalid value: 2147483648: must be of type int32"}},
      {R"({"type":"string","format":"ipv4"})",
       R"("10.0.0.300")",
       {R"(v: Invalid value: "10.0.0.300": must be of type ipv4)"}},
      {R"({"type":"string","format":"cidr"})",
       R"("fd00::/129")",
       {R"(v: Invalid value: "fd00::/129": must be of type cidr)"}},
      {R"({"type":"string","format":"cidr"})", R"("fd00::/64")", {}},
      {R"({"type":"string","format":"byte"})",
       R"("not base64")",
       {R"(v: Invalid value: "not base64": must be of type byte)"}},
      {R"({"type":"string","format":"something-else"})", R"("x")", {}},
      {R"({"type":"integer","exclusiveMinimum":false})", "5", {}},
  };
  for (const auto& c : cases) {
    auto schema = VariableSchema::Make(Json(c.schema));
    ASSERT_TRUE(schema) << c.schema << ": " << schema.error().message();
    std::vector<std::string> errors;
    schema->Check(Json(c.value), "v", errors);
    EXPECT_EQ(errors, c.errors) << c.schema << " " << c.value;
  }
}

TEST(VariableSchema, DefaultsAtEveryLevelAfterTheGivenMembers) {
  auto schema = VariableSchema::Make(Json(R"({"type":"object","properties":{
      "a":{"type":"string","default":"x"},
      "o":{"type":"object","default":{},"properties":{"n":{"type":"integer","default":3}}},
      "l":{"type":"array","items":{"type":"object","properties":{"k":{"type":"string","default":"d"}}}}}})"));
  ASSERT_TRUE(schema);
  json::value v = Json(R"({"l":[{},{"k":"given"}]})");
  schema->Default(v);
  EXPECT_EQ(json::serialize(v), R"({"l":[{"k":"d"},{"k":"given"}],"a":"x","o":{"n":3}})");
}

TEST(DefaultAndCheck, CreatesDefaultsRequiresAndRefusesUnknownNames) {
  auto make = [](const char* name, bool required, const char* schema) {
    auto s = VariableSchema::Make(Json(schema));
    return VariableDefinition{name, required, std::move(*s)};
  };
  std::vector<VariableDefinition> defs;
  defs.push_back(make("b", false, R"({"type":"string","default":"dflt"})"));
  defs.push_back(make("a", true, R"({"type":"integer"})"));
  defs.push_back(make("c", false, R"({"type":"integer"})"));
  const json::value list = Json(R"([{"name":"zz","value":1},{"name":"c","value":2},{"name":"c","value":3}])");
  std::vector<std::string> errors;
  auto values = DefaultAndCheck(defs, &list, "spec.topology.variables", true, errors);
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                R"(spec.topology.variables[zz]: Invalid value: "zz": variable is not defined)",
                R"(spec.topology.variables[c]: Invalid value: "c": variable names must be unique)",
                R"(spec.topology.variables: Required value: required variable with name "a" must be defined)"}));
  ASSERT_EQ(values.size(), 2u);  // in the definitions' order
  EXPECT_EQ(values[0].name, "b");
  EXPECT_EQ(values[0].value, json::value("dflt"));
  EXPECT_EQ(values[1].name, "c");

  errors.clear();
  values = DefaultAndCheck(defs, nullptr, "overrides", false, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(values.empty()) << "overrides create nothing";
}

// The validator and its Boost.JSON adapter against the JSON Schema test suite
// (draft 4), for the keywords variable schemas use.
TEST(ValidatesDraft4, JsonSchemaTestSuite) {
  const std::string dir = "/usr/share/json-schema-test-suite/tests/draft4";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  const char* keywords[] = {"type",
                            "enum",
                            "minimum",
                            "maximum",
                            "minLength",
                            "maxLength",
                            "pattern",
                            "minItems",
                            "maxItems",
                            "uniqueItems",
                            "required",
                            "properties",
                            "additionalProperties",
                            "items",
                            "allOf",
                            "anyOf",
                            "oneOf",
                            "not",
                            "multipleOf",
                            "minProperties",
                            "maxProperties",
                            "default"};
  int checked = 0;
  for (const char* keyword : keywords) {
    const json::value groups = json::parse(ReadFile(dir + "/" + keyword + ".json"));
    for (const auto& group : groups.as_array()) {
      const json::value& schema = group.at("schema");
      for (const auto& test : group.at("tests").as_array()) {
        auto valid = ValidatesDraft4(schema, test.at("data"));
        ASSERT_TRUE(valid) << keyword << ": " << valid.error().message();
        EXPECT_EQ(*valid, test.at("valid").as_bool())
            << keyword << ": " << group.at("description").as_string() << " / " << test.at("description").as_string();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(NodeView, DecodesFilesAndKeepsPrivateKeysOff) {
  const json::value tpl = Json(R"({"kind":"KubeadmConfigTemplate","metadata":{"name":"w"},"spec":{"template":{"spec":{
      "files":[{"path":"/a","encoding":"base64","content":"aGVsbG8K","permissions":"0600"},
               {"path":"/k","content":"-----BEGIN EC PRIVATE KEY-----\nabc\n"},
               {"path":"/g","encoding":"gzip+base64","content":"H4sI"}],
      "preKubeadmCommands":["one","two\nlines"],"ntp":{"enabled":true,"servers":["n1"]},
      "users":[{"name":"u","passwd":"secret","groups":"wheel"}]}}}})");
  const std::string view = NodeView("md-0", tpl);
  EXPECT_NE(view.find("  /a (permissions 0600, encoding base64)\n    | hello\n"), std::string::npos) << view;
  EXPECT_NE(view.find("    (a private key, "), std::string::npos) << view;
  EXPECT_EQ(view.find("abc"), std::string::npos) << view;
  EXPECT_NE(view.find("gzip+base64 content not decoded"), std::string::npos) << view;
  EXPECT_NE(view.find("Commands before kubeadm (2):\n   1. one\n   2. two\n      lines\n"), std::string::npos) << view;
  EXPECT_NE(view.find("passwd: (set, not shown)"), std::string::npos) << view;
  EXPECT_EQ(view.find("secret"), std::string::npos) << view;
  EXPECT_NE(view.find("  servers:\n  - n1\n"), std::string::npos) << view;
}

}  // namespace
}  // namespace orlan::preview
