// Machine templates: sizing, placement and the OS template of the release data.
#include "patches/norvane/norvane.hpp"
#include "support/fixture.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::patches::norvane {
namespace {

using testing::NorvaneTest;

// The version has to be a key of kDovan, since the OS template is looked up by it.
constexpr std::string_view kCPBuiltin = R"({"controlPlane":{"version":"v1.30.1"}})";
constexpr std::string_view kWorkerBuiltin =
    R"({"machineDeployment":{"version":"v1.30.1","class":"orlan-worker"}})";
// storagePolicyID ends up as storagePolicyName. Neither "network" nor the "unused" template may
// reach the spec, so a patch that copied domara wholesale would fail.
constexpr std::string_view kDomara =
    R"({"server":"dom.example","datacenter":"dc1","datastore":"ds1","folder":"f1","resourcePool":"rp1",
        "cloneMode":"linkedClone","storagePolicyID":"gold","network":"vm-net","template":"unused"})";
// The second entry has an empty osImageRef: it is found but gives no template, which is a
// different case from a version without an entry.
constexpr std::string_view kDovan =
    R"({"v1.30.1":{"osImageRef":{"template":"ubuntu-2204-kube-v1.30.1"},"labels":{"a":"b"}},
        "v1.29.4":{"osImageRef":{}}})";

// These tests set neither domara nor DOVAN_DATA, so the later steps of the same patch leave the
// spec alone and the result shows sizing by itself.
class MachineSizingTest : public NorvaneTest {};

TEST_F(MachineSizingTest, CopiesTheMachineRecord) {
  struct Case {
    std::string name;
    std::string spec;
    std::string controlPlane;
    // The whole spec, not a subset: a member missing here must be missing from the result, which
    // is how the rows prove that a value was dropped.
    std::string want;
  };
  // Cores per socket have to be above 0 to be written, and that test is made on the full number,
  // before the cut to 32 bits: 4294967296 passes, becomes 0, replaces the template's 3 and is then
  // dropped. The other sizes are cut the same way: 4294967298 is 2^32 + 2 and gives 2, 4294967376
  // gives 80. 2147483648 is 2^31 and turns into -2147483648.
  const Case cases[] = {
      {"cpus, memory and disk; cores per socket untouched", R"({"numCoresPerSocket":2})",
       R"({"machine":{"numCPUs":4,"memoryMiB":16384,"diskGiB":80}})",
       R"({"numCoresPerSocket":2,"numCPUs":4,"memoryMiB":16384,"diskGiB":80})"},
      {"cores per socket above 0 are set", "{}", R"({"machine":{"numCoresPerSocket":2}})",
       R"({"numCoresPerSocket":2})"},
      {"cores per socket 0 in the variable are not written", R"({"numCoresPerSocket":4})",
       R"({"machine":{"numCoresPerSocket":0}})", R"({"numCoresPerSocket":4})"},
      {"negative cores per socket are not written; a template's 0 is dropped", R"({"numCoresPerSocket":0})",
       R"({"machine":{"numCoresPerSocket":-1}})", "{}"},
      {"a template's 0 is dropped also without the variable's machine", R"({"numCoresPerSocket":0,"numCPUs":2})",
       R"({"network":{"mtu":1500}})", R"({"numCPUs":2})"},
      {"zero sizes are written as 0, which leaves the plain members out",
       R"({"numCPUs":2,"memoryMiB":4096,"diskGiB":20})", R"({"machine":{"numCPUs":0,"memoryMiB":0,"diskGiB":0}})",
       "{}"},
      {"negative sizes are written as they are", "{}",
       R"({"machine":{"numCPUs":-2,"memoryMiB":-1,"diskGiB":-3}})",
       R"({"numCPUs":-2,"memoryMiB":-1,"diskGiB":-3})"},
      {"32-bit members keep the low-order bits; memory is 64 bits", "{}",
       R"({"machine":{"numCPUs":4294967298,"diskGiB":4294967376,"memoryMiB":1099511627776,
                      "numCoresPerSocket":2147483648}})",
       R"({"numCPUs":2,"diskGiB":80,"memoryMiB":1099511627776,"numCoresPerSocket":-2147483648})"},
      {"cores per socket that cut to 0 end up dropped", R"({"numCoresPerSocket":3})",
       R"({"machine":{"numCoresPerSocket":4294967296}})", "{}"},
      {"escaped quotes are cleaned before decoding", "{}", R"({\"machine\":{\"numCPUs\":8}})",
       R"({"numCPUs":8})"},
      {"null leaves the sizes", R"({"numCPUs":2})", "null", R"({"numCPUs":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMachine(c.spec);
    // Assigning the whole map drops the previous row's variables.
    vars_ = {{"controlPlane", c.controlPlane}, {"builtin", std::string(kCPBuiltin)}};
    ASSERT_EQ(RunMachine(PatchControlPlaneMachineTemplate), "<ok>");
    EXPECT_EQ(Spec(), J(c.want));
    ExpectPatchApplies();
  }
}

TEST_F(MachineSizingTest, LogsInTheOrderCPUsDiskMemory) {
  LoadMachine("{}");
  // The members stand in another order than the wanted lines, so the test fails if logging follows
  // the variable's order instead of the patch's.
  vars_ = {{"worker", R"({"machine":{"memoryMiB":8192,"diskGiB":40,"numCPUs":2,"numCoresPerSocket":1}})"},
           {"builtin", std::string(kWorkerBuiltin)}};
  ASSERT_EQ(RunMachine(PatchWorkerMachineTemplate), "<ok>");
  // The last line shows that placement runs after sizing and reports a missing domara without
  // failing. The missing DOVAN_DATA adds no line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"("Setting Spec.Template.Spec.NumCPUs to 2")",
                         R"("Setting Spec.Template.Spec.NumCoresPerSocket to 1")",
                         R"("Setting Spec.Template.Spec.DiskGiB to 40")",
                         R"("Setting Spec.Template.Spec.MemoryMiB to 8192")",
                         R"("domara cluster variable not found")",
                     }));
}

class MachinePlacementTest : public NorvaneTest {};

TEST_F(MachinePlacementTest, CopiesDomaraAndTheReleaseTemplate) {
  struct Case {
    std::string name;
    std::string spec;
    VariableMap vars;  // besides builtin
    std::string want;
  };
  // Empty values are not treated alike: the empty folder clears the template's "old", while the
  // empty storagePolicyID keeps "silver". In the first row the release template wins over domara's
  // "unused", and the third shows that the OS template step does not depend on domara.
  const Case cases[] = {
      {"every placement field and the OS template", R"({"numCPUs":2})",
       {{"domara", std::string(kDomara)}, {"DOVAN_DATA", std::string(kDovan)}},
       R"({"numCPUs":2,"cloneMode":"linkedClone","datacenter":"dc1","datastore":"ds1","folder":"f1",
           "resourcePool":"rp1","storagePolicyName":"gold","server":"dom.example",
           "template":"ubuntu-2204-kube-v1.30.1"})"},
      {"an empty storage policy and an absent clone mode leave the template's",
       R"({"storagePolicyName":"silver","cloneMode":"fullClone","folder":"old"})",
       {{"domara", R"({"server":"s","datacenter":"dc","datastore":"ds","folder":"","resourcePool":"rp",
                      "storagePolicyID":""})"}},
       R"({"storagePolicyName":"silver","cloneMode":"fullClone","datacenter":"dc","datastore":"ds",
           "resourcePool":"rp","server":"s"})"},
      {"domara absent: placement untouched, OS template still applied", R"({"server":"keep","template":"old"})",
       {{"DOVAN_DATA", std::string(kDovan)}}, R"({"server":"keep","template":"ubuntu-2204-kube-v1.30.1"})"},
      {"DOVAN_DATA absent keeps the template", R"({"template":"old"})", {}, R"({"template":"old"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMachine(c.spec);
    // Copied because the rows are const. builtin is added afterwards, so a row cannot override it.
    vars_ = c.vars;
    vars_["builtin"] = kWorkerBuiltin;
    ASSERT_EQ(RunMachine(PatchWorkerMachineTemplate), "<ok>");
    EXPECT_EQ(Spec(), J(c.want));
    ExpectPatchApplies();
  }
}

TEST_F(MachinePlacementTest, LogsThePlacement) {
  LoadMachine("{}");
  vars_ = {{"domara", std::string(kDomara)}, {"DOVAN_DATA", std::string(kDovan)},
           {"builtin", std::string(kCPBuiltin)}};
  ASSERT_EQ(RunMachine(PatchControlPlaneMachineTemplate), "<ok>");
  // The first two literals have no comma between them and join into one line, so three lines are
  // wanted. The text is matched exactly, down to the missing space before "datastore".
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"("Setting Spec.Template.Spec cloneMode: linkedClone, datacenter: dc1,datastore: ds1, )"
                         R"(folder: f1, resourcePool: rp1, server: dom.example")",
                         R"("Setting Spec.Template.Spec.StoragePolicyName to gold")",
                         R"("Setting Spec.Template.Spec.Template to ubuntu-2204-kube-v1.30.1")",
                     }));
}

// The v1.29.4 entry exists, so the lookup succeeds and its missing template overwrites "old" with
// empty text. A version without an entry is an error instead.
TEST_F(MachinePlacementTest, AnEntryWithoutTemplateGivesTheEmptyText) {
  LoadMachine(R"({"template":"old"})");
  vars_ = {{"DOVAN_DATA", std::string(kDovan)}, {"builtin", R"({"controlPlane":{"version":"v1.29.4"}})"}};
  ASSERT_EQ(RunMachine(PatchControlPlaneMachineTemplate), "<ok>");
  // Unlike a zero size, an empty template stays in the spec as a member.
  EXPECT_EQ(Spec(), J(R"({"template":""})"));
  EXPECT_EQ(Lines().back(), R"("Setting Spec.Template.Spec.Template to ")");
}

// Failures keep what the patch changed before them.
TEST_F(MachinePlacementTest, Errors) {
  struct Case {
    std::string name;
    bool worker;
    VariableMap vars;
    std::string want;  // the error (a prefix when it ends in ": ")
    std::string spec;  // the template afterwards
  };
  const std::string sizing = R"({"machine":{"numCPUs":4}})";
  const std::string domara = R"({"server":"s","datacenter":"dc","datastore":"ds","folder":"f","resourcePool":"rp"})";
  // The state when the OS template step fails: sizing and domara are both applied. It has no
  // cloneMode or storagePolicyName because the domara text above gives neither.
  const std::string placed = R"({"numCPUs":4,"server":"s","datacenter":"dc","datastore":"ds","folder":"f",
                                 "resourcePool":"rp"})";
  // The specs show the order of the steps. A sizing error leaves "{}", a domara error leaves
  // numCPUs 4, and a missing worker version or release entry comes after both, so it leaves
  // placed. The worker row with "[]" needs no builtin, since it fails before the version is read.
  // Versions are not shortened for the lookup: v1.30.1+build.2 misses the v1.30.1 entry.
  const Case cases[] = {
      {"no entry for the control-plane version", false,
       {{"controlPlane", sizing}, {"domara", domara}, {"DOVAN_DATA", R"({"v1.30.0":{}})"},
        {"builtin", std::string(kCPBuiltin)}},
       "failed to process DOVAN_DATA template for cp: can not find dovanData for version v1.30.1", placed},
      {"the version is looked up exactly, build suffix included", false,
       {{"DOVAN_DATA", std::string(kDovan)}, {"builtin", R"({"controlPlane":{"version":"v1.30.1+build.2"}})"}},
       "failed to process DOVAN_DATA template for cp: can not find dovanData for version v1.30.1+build.2", "{}"},
      {"worker version absent", true,
       {{"worker", sizing}, {"domara", domara}, {"DOVAN_DATA", std::string(kDovan)},
        {"builtin", R"({"machineDeployment":{"class":"orlan-worker"}})"}},
       "could not load machineDeployment version variable", placed},
      {"control-plane version that is no text", false,
       {{"builtin", R"({"controlPlane":{"version":130}})"}}, "could not load controlPlane version variable", "{}"},
      {"sizing variable that does not decode", false,
       {{"controlPlane", R"({"machine":{"numCPUs":"4"}})"}, {"builtin", std::string(kCPBuiltin)}},
       "failed to unmarshal controlPlane variable: ", "{}"},
      {"worker sizing variable that does not decode", true, {{"worker", "[]"}},
       "failed to unmarshal worker variable: ", "{}"},
      {"domara that does not decode", true,
       {{"worker", sizing}, {"domara", R"({"server":1})"}, {"builtin", std::string(kWorkerBuiltin)}},
       "failed to process domara var for worker: failed to unmarshal domara variable: ", R"({"numCPUs":4})"},
      {"release data that does not decode", false,
       {{"DOVAN_DATA", "[]"}, {"builtin", std::string(kCPBuiltin)}},
       "failed to process DOVAN_DATA template for cp: failed to unmarshal DOVAN_DATA variable: ", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMachine("{}");
    vars_ = c.vars;
    const std::string err =
        c.worker ? RunMachine(PatchWorkerMachineTemplate) : RunMachine(PatchControlPlaneMachineTemplate);
    // The detail after ": " in a decoding error is left open. err is printed because EXPECT_TRUE
    // alone would not show the text.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(c.want)) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
    // A failed patch is not rolled back. The template started as "{}", so what stands here was
    // written by the steps before the failure.
    EXPECT_EQ(Spec(), J(c.spec));
  }
}

}  // namespace
}  // namespace orlan::patches::norvane
// clang-format on
