/*
 * Checks how patches are chosen by version and flavor, run, and their errors combined, and which
 * groups the built-in tables hold. Small fake patches stand in for real ones: they add their name
 * to a shared call list and then succeed or fail as their template arguments say. The driver tests
 * pass them through the group or entry driver, then compare the returned error text and the
 * recorded order. Because that list outlives a single test, the driver fixture empties it before
 * each one.
 */
#include <gtest/gtest.h>

#include "patches/patches.hpp"

namespace orlan::patches {
namespace {

// Dereferences the parse result unchecked, so pass only valid version literals.
semver::Version V(const char* s) { return *semver::Parse(s); }

TEST(ShouldPickForTest, HalfOpenRangeBySemverPrecedence) {
  const PatchMeta added{V("1.2.0"), std::nullopt, "orlan"};
  // The added version itself is included. Build metadata does not affect precedence, and 1.10.0
  // ranks above 1.2.0 because the parts compare as numbers, not as text.
  for (const char* yes : {"1.2.0", "1.2.1", "2.0.0", "1.2.0+build.7", "1.10.0"})
    EXPECT_TRUE(added.ShouldPickFor(V(yes))) << yes;
  for (const char* no : {"1.1.9", "1.2.0-rc.1", "0.9.0"}) EXPECT_FALSE(added.ShouldPickFor(V(no))) << no;
  const PatchMeta removed{V("1.2.0"), V("1.4.0"), "orlan"};
  EXPECT_TRUE(removed.ShouldPickFor(V("1.3.9")));
  // A pre-release sorts before its release, so 1.4.0-rc.1 is still inside the range while 1.4.0,
  // the excluded end, is not. For the same reason 1.2.0-rc.1 falls short of the start above.
  EXPECT_TRUE(removed.ShouldPickFor(V("1.4.0-rc.1")));
  EXPECT_FALSE(removed.ShouldPickFor(V("1.4.0")));
}

// Records which test patches ran, in order.
std::vector<std::string>& Calls() {
  // A function-local static, because the fake patches are plain functions and have no object to
  // record into.
  static std::vector<std::string> calls;
  return calls;
}

// Each pair of arguments yields a separate function, so a table can hold distinct steps. The call
// is recorded before the failure is returned: Step<3, true> leaves "step3" in the list and gives
// "boom3".
template <int N, bool Fails>
Status Step(const Context&, api::KubeadmControlPlaneTemplate&, const VariableMap&, const runtime::HolderReference&) {
  Calls().push_back("step" + std::to_string(N));
  if (Fails) return Fail("boom" + std::to_string(N));
  return Ok();
}

template <int N, bool Fails>
Status MachineStep(const Context&, api::NorvaneMachineTemplate&, const VariableMap&, const runtime::HolderReference&) {
  Calls().push_back("machine" + std::to_string(N));
  if (Fails) return Fail("bad" + std::to_string(N));
  return Ok();
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Calls().clear(); }
  // Variables and holder are left empty, which is enough because the fake steps ignore their
  // arguments.
  Status RunGroups(const std::vector<KCPPatch>& groups, const char* flavor = "orlan", const char* version = "1.2.0") {
    api::KubeadmControlPlaneTemplate t(doc_);
    return ApplyGroups(groups, Context{}, flavor, V(version), t, {}, {});
  }
  json::object doc_;
};

TEST(SelectPatchesTest, FlavorMatchesByteForByte) {
  // The entry's function is never called here; only the number of selected entries matters.
  const auto entries = MakeEntries<NorvaneMachinePatchFunc>({{"a", MachineStep<1, false>}});
  EXPECT_EQ(SelectPatches(entries, "orlan", V("1.2.0")).size(), 1u);
  for (const char* f : {"Orlan", "orlan ", "", "orlans", "marl"}) {
    EXPECT_TRUE(SelectPatches(entries, f, V("1.2.0")).empty()) << f;
  }
  EXPECT_TRUE(SelectPatches(entries, "orlan", V("1.1.0")).empty());
}

// Step 3 fails, so step 4 of the same group is skipped, yet the next group still runs step 5. The
// message carries the group's name, not that of the failing item "c".
TEST_F(DriverTest, FailingItemEndsItsGroupOnlyAndNamesTheGroup) {
  const std::vector<KCPPatch> groups = {
      MakeGroup<KcpPatchFunc>(
          "G1", {{"a", Step<1, false>}, {"b", Step<2, false>}, {"c", Step<3, true>}, {"d", Step<4, false>}}),
      MakeGroup<KcpPatchFunc>("G2 ", {{"e", Step<5, false>}}),
  };
  auto s = RunGroups(groups);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "error patching KubeadmControlPlaneTemplate, failed to apply patch G1: boom3");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"step1", "step2", "step3", "step5"}));
}

TEST_F(DriverTest, SeveralFailingGroupsAreCombined) {
  const std::vector<KCPPatch> groups = {
      MakeGroup<KcpPatchFunc>("A", {{"a", Step<1, true>}}),
      MakeGroup<KcpPatchFunc>("B", {{"b", Step<2, true>}}),
  };
  auto s = RunGroups(groups);
  ASSERT_FALSE(s.has_value());
  // Two errors are joined in group order inside brackets; a single one, as in the test above, has
  // none.
  EXPECT_EQ(s.error().message(),
            "[error patching KubeadmControlPlaneTemplate, failed to apply patch A: boom1, error patching "
            "KubeadmControlPlaneTemplate, failed to apply patch B: boom2]");
}

TEST_F(DriverTest, OtherFlavorsAndOlderVersionsRunNothing) {
  // The only step would fail if it ran, so a successful result already shows that it was not
  // selected.
  const std::vector<KCPPatch> groups = {MakeGroup<KcpPatchFunc>("A", {{"a", Step<1, true>}})};
  EXPECT_TRUE(RunGroups(groups, "orlans").has_value());
  EXPECT_TRUE(RunGroups(groups, "orlan", "1.1.0").has_value());
  EXPECT_TRUE(RunGroups(groups, "orlan", "1.2.0-rc.1").has_value());
  EXPECT_TRUE(Calls().empty());
}

// Entries have no group to end: after "Second" fails, "Third" still runs, and the error names the
// entry itself.
TEST_F(DriverTest, InfrastructureEntriesRunOnAfterFailures) {
  api::NorvaneMachineTemplate t(doc_);
  const auto one = MakeEntries<NorvaneMachinePatchFunc>(
      {{"First", MachineStep<1, false>}, {"Second", MachineStep<2, true>}, {"Third", MachineStep<3, false>}});
  auto s = ApplyEntries(one, Context{}, "orlan", V("1.2.0"), t, {}, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "error patching NorvaneMachineTemplate, failed to apply patch Second: bad2");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"machine1", "machine2", "machine3"}));

  const auto two = MakeEntries<NorvaneMachinePatchFunc>({{"A", MachineStep<4, true>}, {"B", MachineStep<5, true>}});
  auto both = ApplyEntries(two, Context{}, "orlan", V("1.3.0"), t, {}, {});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "[error patching NorvaneMachineTemplate, failed to apply patch A: bad4, error patching "
            "NorvaneMachineTemplate, failed to apply patch B: bad5]");
}

TEST(CombineTest, DistinctTextsInOrder) {
  EXPECT_EQ(Combine({Error("x")}).message(), "x");
  // The repeated "x" is dropped and first appearance sets the order.
  EXPECT_EQ(Combine({Error("x"), Error("y"), Error("x")}).message(), "[x, y]");
}

TEST(CatalogueTest, GroupsOfTheKubeadmTablesInOrder) {
  std::vector<std::string> kcp;
  for (const auto& g : KcpPatchTable("orlan")) kcp.push_back(g.Name);
  // Names are compared exactly, including the trailing space after "Volumes", and they end up in
  // error messages. Order matters too, as the driver runs groups in table order.
  EXPECT_EQ(kcp, (std::vector<std::string>{
                     "Pure Patches", "Impure Patches for preKubeadmCommands", "Impure Patches for postKubeadmCommands",
                     "Impure Patches For KCP ApiServer Volumes ", "Impure Patches for KCP KubeadmConfig Files"}));
  std::vector<std::string> kct;
  for (const auto& g : KubeadmConfigPatchTable("orlan")) kct.push_back(g.Name);
  EXPECT_EQ(kct,
            (std::vector<std::string>{
                "Impure patches for files", "Impure patches for preKubeadmCommands", "Pure patches",
                "Impure patches for files for windows nodes", "Impure patches for preKubeadmCommands for windows nodes",
                "Impure patches for postKubeadmCommands for windows nodes", "Pure patches for windows nodes"}));
  // An unknown flavor gives an empty table, not an error.
  EXPECT_TRUE(KcpPatchTable("orlans").empty());
  EXPECT_TRUE(KubeadmConfigPatchTable("marl").empty());
  EXPECT_TRUE(NorvaneClusterPatchTable("orlans").empty());
  for (const auto& g : KcpPatchTable("orlan")) {
    EXPECT_EQ(g.meta.VersionAdded.String(), "1.2.0");
    EXPECT_FALSE(g.meta.VersionRemoved.has_value());
    EXPECT_EQ(g.meta.flavor, "orlan");
  }
}

}  // namespace
}  // namespace orlan::patches
