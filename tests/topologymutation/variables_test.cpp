/*
 * Checks how variables of a request and of a single item are combined. Values are JSON texts
 * stored by name; an item's value replaces the request's, except for "builtin", whose contents are
 * merged. The first tests cover MergeVariableMaps directly, including builtin errors. The
 * ItemMapTest cases then use that merge as the reference for the maps RequestVariables::ForItem
 * returns, and check that changing one such map does not affect the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "topologymutation/variables.hpp"

namespace orlan::topologymutation {
namespace {

// The order of the list decides precedence: item comes second, so its values win.
Result<VariableMap> Merge(const VariableMap& global, const VariableMap& item) {
  return MergeVariableMaps({&global, &item});
}

TEST(MergeVariableMapsTest, ItemVariableWinsOverGlobal) {
  auto m = Merge({{"x", "1"}, {"y", "\"g\""}}, {{"x", "2"}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("x"), "2");
  // Values keep their JSON form, so a string still has its quotes, and y passes through because
  // the item does not set it.
  EXPECT_EQ(m->at("y"), "\"g\"");
}

// Repeated names are settled while the list becomes a map, before any merge between maps.
TEST(MergeVariableMapsTest, LaterPairOfTheSameListWins) {
  VariableMap m = ToMap({{"x", "1"}, {"x", "3"}});
  EXPECT_EQ(m.at("x"), "3");
}

// All three are JSON texts for the builtin variable. merged is the exact expected output, so its
// member order and spacing count.
struct BuiltinCase {
  const char* name;
  const char* global;
  const char* item;
  const char* merged;
};

class MergeBuiltinTest : public ::testing::TestWithParam<BuiltinCase> {};

// Null acts differently by kind: in the cases below a null list removes "services", while a null
// name leaves "c" in place. The output also has its own member order: a name from the global side
// and a version from the item come out as version, then name.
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

// The text 5 is parsed only if both maps hold a builtin. With an empty second map it passes
// through untouched, even though it is not an object.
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
  // An item builtin of {} adds nothing but is enough to force the merge, which then meets a number
  // where version needs a string.
  auto failed = Merge({{"builtin", R"({"controlPlane":{"version":1}})"}}, {{"builtin", "{}"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("failed to merge builtin variables: failed to unmarshal builtin variable: "),
            std::string::npos);
}


// The names and texts of a map, in its iteration order.
std::vector<std::pair<std::string, std::string>> Entries(const VariableMap& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : m) out.emplace_back(name, value.Text());
  return out;
}

// One set of item variables to lay over the fixed request in ReadsAsTheMergedCopy.
struct ItemCase {
  const char* name;
  std::vector<runtime::Variable> item;
};

class ItemMapTest : public ::testing::TestWithParam<ItemCase> {};

// An item's map lies over the request's without copying it, and reads exactly
// as the merged copy would: the same entries in the same order, the same
// look-ups, the item's values over the request's, the builtin merged.
TEST_P(ItemMapTest, ReadsAsTheMergedCopy) {
  // The names leave gaps on purpose: aVar sorts before them all, eVar falls between dVar and kVar,
  // and zVar comes after the last, so the cases reach each position.
  const std::vector<runtime::Variable> request = {{"builtin", R"({"cluster":{"name":"c"}})"},
                                                  {"dVar", R"("d")"},
                                                  {"kVar", R"("k")"},
                                                  {"pVar", R"("p")"}};
  const RequestVariables variables(request);
  auto overlay = variables.ForItem(GetParam().item);
  auto copy = Merge(ToMap(request), ToMap(GetParam().item));
  ASSERT_TRUE(overlay) << overlay.error().message();
  ASSERT_TRUE(copy);
  EXPECT_EQ(Entries(*overlay), Entries(*copy));
  // A replaced name must be counted once: "everything" has 4 request and 4 item variables with
  // builtin and kVar in both, so the size is 6.
  EXPECT_EQ(overlay->size(), copy->size());
  EXPECT_FALSE(overlay->empty());
  // The list holds each name used by the request or a case, plus one that none of them sets.
  for (const char* name : {"aVar", "builtin", "dVar", "eVar", "kVar", "pVar", "zVar", "missing"}) {
    SCOPED_TRACE(name);
    const auto it = overlay->find(name);
    // Both ways of looking up must agree with the copy on absence. These are assertions because
    // the lines below dereference the results.
    ASSERT_EQ(it == overlay->end(), !copy->contains(name));
    ASSERT_EQ(overlay->Lookup(name) == nullptr, !copy->contains(name));
    if (it == overlay->end()) continue;
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second.Text(), copy->at(name).Text());
    EXPECT_EQ(overlay->Lookup(name)->Text(), copy->at(name).Text());
    // Iterating on from a found entry gives the rest of the merged order.
    std::vector<std::string> rest;
    // An iterator from find must go on through the request's and the item's entries alike. With
    // eVar and zVar added, starting at kVar gives kVar, pVar, zVar.
    for (auto i = it; i != overlay->end(); ++i) rest.push_back(i->first);
    std::vector<std::string> expected;
    for (auto i = copy->find(name); i != copy->end(); ++i) expected.push_back(i->first);
    EXPECT_EQ(rest, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Items, ItemMapTest,
    ::testing::Values(ItemCase{"none", {}}, ItemCase{"new_first", {{"aVar", "1"}}},
                      ItemCase{"new_between_and_last", {{"eVar", "2"}, {"zVar", "3"}}},
                      ItemCase{"replaces", {{"dVar", R"("own")"}, {"pVar", "4"}}},
                      ItemCase{"builtin_merged", {{"builtin", R"({"machineDeployment":{"class":"orlan-worker"}})"}}},
                      ItemCase{"everything", {{"aVar", "1"}, {"builtin", "{}"}, {"kVar", "5"}, {"zVar", "6"}}}),
    [](const auto& info) { return info.param.name; });

// Both changes hit names that come from the request, not from the item, so they would show up in
// the second map if they were written through to the shared variables.
TEST(ItemMapTest, ChangingAnItemMapLeavesTheRequestsAlone) {
  const std::vector<runtime::Variable> request = {{"dVar", R"("d")"}, {"kVar", R"("k")"}};
  const RequestVariables variables(request);
  auto first = variables.ForItem({{"aVar", "1"}});
  ASSERT_TRUE(first);
  (*first)["kVar"] = R"("changed")";
  first->erase("dVar");
  EXPECT_EQ(Entries(*first), (std::vector<std::pair<std::string, std::string>>{{"aVar", "1"}, {"kVar", R"("changed")"}}));
  // Made from the same RequestVariables after the changes, this map has to show the original dVar
  // and kVar, and no aVar from the first item.
  auto second = variables.ForItem({});
  ASSERT_TRUE(second);
  EXPECT_EQ(Entries(*second), (std::vector<std::pair<std::string, std::string>>{{"dVar", R"("d")"}, {"kVar", R"("k")"}}));
}

// The unusable request value does not surface when RequestVariables is built; the error comes from
// ForItem, once an item brings its own builtin, with the same message that MergeVariableMaps
// gives.
TEST(ItemMapTest, BuiltinThatCannotBeMergedFailsTheItem) {
  const std::vector<runtime::Variable> request = {{"builtin", "5"}};
  const RequestVariables variables(request);
  auto failed = variables.ForItem({{"builtin", R"({"cluster":{}})"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to merge builtin variables: failed to unmarshal builtin variable: json: cannot unmarshal number "
            "into Go value of type v1alpha1.Builtins");
}

}  // namespace
}  // namespace orlan::topologymutation
