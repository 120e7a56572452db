#include <gtest/gtest.h>

#include "topologymutation/variables.hpp"

namespace orlan::topologymutation {
namespace {

Result<VariableMap> Merge(const VariableMap& global, const VariableMap& item) {
  return MergeVariableMaps({&global, &item});
}

TEST(MergeVariableMapsTest, ItemVariableWinsOverGlobal) {
  auto m = Merge({{"x", "1"}, {"y", "\"g\""}}, {{"x", "2"}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("x"), "2");
  EXPECT_EQ(m->at("y"), "\"g\"");
}

TEST(MergeVariableMapsTest, LaterPairOfTheSameListWins) {
  VariableMap m = ToMap({{"x", "1"}, {"x", "3"}});
  EXPECT_EQ(m.at("x"), "3");
}

struct BuiltinCase {
  const char* name;
  const char* global;
  const char* item;
  const char* merged;
};

class MergeBuiltinTest : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(MergeBuiltinTest, CombinesMemberByMember) {
  const auto& c = GetParam();
  auto m = Merge({{"builtin", c.global}}, {{"builtin", c.item}});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->at("builtin"), c.merged);
}

INSTANTIATE_TEST_SUITE_P(
    Builtins, MergeBuiltinTest,
    ::testing::Values(BuiltinCase{"cluster_and_control_plane", R"({"cluster":{"name":"c1"}})",
                                  R"({"controlPlane":{"version":"v1.31.1"}})",
                                  R"({"cluster":{"name":"c1"},"controlPlane":{"version":"v1.31.1"}})"},
                      BuiltinCase{"nested_record_merges", R"({"controlPlane":{"name":"a"}})",
                                  R"({"controlPlane":{"version":"v1.30.0"}})",
                                  R"({"controlPlane":{"version":"v1.30.0","name":"a"}})"},
                      BuiltinCase{"unknown_members_dropped", R"({"cluster":{"name":"c","bogus":1},"other":2})", R"({})",
                                  R"({"cluster":{"name":"c"}})"},
                      BuiltinCase{"no_invented_version", R"({"cluster":{"name":"c"}})",
                                  R"({"machineDeployment":{"class":"orlan-worker"}})",
                                  R"({"cluster":{"name":"c"},"machineDeployment":{"class":"orlan-worker"}})"},
                      BuiltinCase{"list_replaced_and_null_clears",
                                  R"({"cluster":{"network":{"pods":["10.0.0.0/16"],"services":["a"]}}})",
                                  R"({"cluster":{"network":{"pods":["fd00::/48"],"services":null}}})",
                                  R"({"cluster":{"network":{"pods":["fd00::/48"]}}})"},
                      BuiltinCase{"null_leaves_text", R"({"cluster":{"name":"c"}})", R"({"cluster":{"name":null}})",
                                  R"({"cluster":{"name":"c"}})"}),
    [](const auto& info) { return info.param.name; });

TEST(MergeVariableMapsTest, BuiltinThatIsNotAnObjectFailsOnlyWhenMerged) {
  auto failed = Merge({{"builtin", "5"}}, {{"builtin", R"({"cluster":{}})"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to merge builtin variables: failed to unmarshal builtin variable: json: cannot unmarshal number "
            "into Go value of type v1alpha1.Builtins");

  auto alone = Merge({{"builtin", "5"}}, {});
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->at("builtin"), "5");
}

TEST(MergeVariableMapsTest, BuiltinMemberOfWrongTypeFails) {
  auto failed = Merge({{"builtin", R"({"controlPlane":{"version":1}})"}}, {{"builtin", "{}"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("failed to merge builtin variables: failed to unmarshal builtin variable: "),
            std::string::npos);
}

}  // namespace
}  // namespace orlan::topologymutation
