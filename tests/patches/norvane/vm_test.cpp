// Machine templates: PCI devices with the hardware version, and the VM
// customisation keys.
#include "patches/norvane/norvane.hpp"
#include "support/fixture.hpp"
#include "util/gofmt.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::patches::norvane {
namespace {

using testing::NorvaneTest;

// Has no machineDeployment, just as the worker texts have no controlPlane. The PCI patches leave a
// template of the other role unchanged on that basis.
constexpr std::string_view kVmCPBuiltin = R"({"controlPlane":{"version":"v1.30.1"}})";
constexpr std::string_view kLinuxWorker = R"({"machineDeployment":{"version":"v1.30.1","class":"orlan-worker"}})";
// Differs from kLinuxWorker in the class alone, so the class is what makes the worker patch leave
// the template unchanged.
constexpr std::string_view kWindowsWorker =
    R"({"machineDeployment":{"version":"v1.30.1","class":"orlan-worker-windows"}})";

// The device id 0 is a real value here and must be appended like the others. The worker part has
// no hardwareVersion.
constexpr std::string_view kPCI = R"({
  "controlPlane": {"devices": [{"deviceId": 7864, "vendorId": 4318}, {"deviceId": 0, "vendorId": 4318}],
                   "hardwareVersion": "vmx-17"},
  "worker": {"devices": [{"deviceId": 8711, "vendorId": 4318}]}
})";

class PCITest : public NorvaneTest {};

TEST_F(PCITest, AppendsDevicesAndSetsTheHardwareVersion) {
  struct Case {
    std::string name;
    bool worker;
    std::string spec;
    VariableMap vars;
    std::string want;  // empty: unchanged
    std::vector<std::string> log;
  };
  // customLabel occurs in no variable, so it shows whether the template's own device survives the
  // append.
  const std::string existing = R"({"pciDevices":[{"deviceId":1,"vendorId":2,"customLabel":"gpu"}]})";
  // The control-plane patch needs a non-empty version and at least one device; a hardware version
  // alone is not applied. Those rows pass without a log line, while an absent pci variable is
  // logged, so the log tells the two kinds of no change apart. Ids are logged as characters: 7864
  // is U+1EB8, 4318 is U+10DE, 8711 is U+2207, and 0 appears as \x00.
  const Case cases[] = {
      {"control plane: devices appended in order, hardware version set", false, existing,
       {{"pci", std::string(kPCI)}, {"builtin", std::string(kVmCPBuiltin)}},
       R"({"pciDevices":[{"deviceId":1,"vendorId":2,"customLabel":"gpu"},{"deviceId":7864,"vendorId":4318},
           {"deviceId":0,"vendorId":4318}],"hardwareVersion":"vmx-17"})",
       {gofmt::Quote("[NorvaneMachine]Setting pci control plane devices: [{'Ẹ' 'პ'} {'\\x00' 'პ'}]"),
        R"("[NorvaneMachine]Setting pci control plane hardware version \"vmx-17\"")"}},
      {"control plane: a hardware version without devices is not applied", false, "{}",
       {{"pci", R"({"controlPlane":{"devices":[],"hardwareVersion":"vmx-17"}})"}, {"builtin", std::string(kVmCPBuiltin)}},
       "", {}},
      {"control plane: pci absent", false, "{}", {{"builtin", std::string(kVmCPBuiltin)}}, "",
       {R"("variable pci not found")"}},
      {"control plane: only worker devices", false, "{}",
       {{"pci", R"({"worker":{"devices":[{"deviceId":1,"vendorId":2}]}})"}, {"builtin", std::string(kVmCPBuiltin)}},
       "", {}},
      {"control plane: no control-plane version", false, "{}",
       {{"pci", std::string(kPCI)}, {"builtin", std::string(kLinuxWorker)}}, "", {}},
      {"control plane: an empty control-plane version", false, "{}",
       {{"pci", std::string(kPCI)}, {"builtin", R"({"controlPlane":{"version":""}})"}}, "", {}},
      {"Linux worker: worker devices, no hardware version", true, "{}",
       {{"pci", std::string(kPCI)}, {"builtin", std::string(kLinuxWorker)}},
       R"({"pciDevices":[{"deviceId":8711,"vendorId":4318}]})",
       {gofmt::Quote("[NorvaneMachine]Setting pci worker devices [{'∇' 'პ'}]")}},
      {"Windows worker: unchanged", true, "{}",
       {{"pci", std::string(kPCI)}, {"builtin", std::string(kWindowsWorker)}}, "", {}},
      {"worker patch on a control-plane template: unchanged", true, "{}",
       {{"pci", std::string(kPCI)}, {"builtin", std::string(kVmCPBuiltin)}}, "", {}},
      {"worker: pci absent", true, "{}", {{"builtin", std::string(kLinuxWorker)}}, "",
       {R"("variable pci not found")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMachine(c.spec);
    vars_ = c.vars;
    ASSERT_EQ(c.worker ? RunMachine(PatchPCIWorker) : RunMachine(PatchPCIControlPlane), "<ok>");
    // Empty cannot be mistaken for an emptied spec, which would be given as "{}".
    if (c.want.empty()) {
      EXPECT_TRUE(Unchanged());
    } else {
      EXPECT_EQ(Spec(), J(c.want));
      ExpectPatchApplies();
    }
    EXPECT_EQ(Lines(), c.log);
  }
}

// The device list is logged with each id as a character literal.
TEST_F(PCITest, LogsIdsAsCharacterLiterals) {
  LoadMachine("{}");
  // 10, 39 and 92 have short escapes. 127, 160 and 57344 (U+E000, private use) are not printable
  // and are written in hex, while 128512 (U+1F600) is shown as it is. Three ids are no valid
  // characters and give the replacement character: -1, 1114112, which is one above the highest
  // code point U+10FFFF, and 55296 (U+D800), a surrogate.
  vars_ = {{"builtin", std::string(kVmCPBuiltin)},
           {"pci", R"({"controlPlane":{"devices":[{"deviceId":10,"vendorId":39},{"deviceId":160,"vendorId":-1},
                       {"deviceId":128512,"vendorId":57344},{"deviceId":127,"vendorId":92},
                       {"deviceId":1114112,"vendorId":55296}]}})"}};
  ASSERT_EQ(RunMachine(PatchPCIControlPlane), "<ok>");
  // The raw literal is the message with its own escapes; Quote adds the second layer that the log
  // line carries.
  EXPECT_EQ(Lines(), (std::vector<std::string>{gofmt::Quote(
                         "[NorvaneMachine]Setting pci control plane devices: "
                         R"([{'\n' '\''} {'\u00a0' '�'} {'😀' '\ue000'} {'\x7f' '\\'} {'�' '�'}])")}));
}

TEST_F(PCITest, Errors) {
  struct Case {
    bool worker;
    VariableMap vars;
    std::string want;  // a prefix when it ends in ": "
  };
  // Ids must fit in 32 bits: 4294967296 is 2^32 and is refused, not cut to its low-order bits as
  // the machine sizes are. A control-plane version of the wrong type is an error, although an
  // absent or empty one just means no change.
  const Case cases[] = {
      {false, {{"builtin", R"({"controlPlane":{"version":1}})"}, {"pci", std::string(kPCI)}},
       "could not load controlPlane version variable"},
      {false, {{"builtin", std::string(kVmCPBuiltin)}, {"pci", "[]"}}, "failed to unmarshal pci variable: "},
      {false,
       {{"builtin", std::string(kVmCPBuiltin)},
        {"pci", R"({"controlPlane":{"devices":[{"deviceId":4294967296,"vendorId":1}]}})"}},
       "failed to unmarshal pci variable: json: cannot unmarshal number 4294967296"},
      {true, {{"builtin", R"({"machineDeployment":{"class":7}})"}, {"pci", std::string(kPCI)}},
       "could not get variable builtin.machineDeployment.class: "},
      {true, {{"builtin", std::string(kLinuxWorker)}, {"pci", R"({"worker":{"hardwareVersion":1}})"}},
       "failed to unmarshal pci variable: "},
  };
  for (const Case& c : cases) {
    LoadMachine("{}");
    vars_ = c.vars;
    const std::string err = c.worker ? RunMachine(PatchPCIWorker) : RunMachine(PatchPCIControlPlane);
    // The row with the number error leaves the text after the number open, so "json:" also selects
    // the prefix comparison.
    if (c.want.ends_with(": ") || c.want.find("json:") != std::string::npos) {
      EXPECT_TRUE(err.starts_with(c.want)) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
    // These errors come up before the first write, so nothing is left half done.
    EXPECT_TRUE(Unchanged());
  }
}

class VMCustomizationsTest : public NorvaneTest {};

// The rows give no builtin: these patches work from the role's own variable and need no version.
TEST_F(VMCustomizationsTest, ReplacesTheKeysWhenAnyAreGiven) {
  struct Case {
    std::string name;
    bool worker;
    VariableMap vars;
    std::string want;  // empty: unchanged
    std::vector<std::string> log;
  };
  // Given keys replace the template's map and are not merged into it, so "old" is gone from the
  // wanted results. An empty map counts as none given and therefore cannot clear the template's
  // keys. The log lists guestinfo.a before guestinfo.b although the variable has them the other
  // way round.
  const Case cases[] = {
      {"the schema default {} changes nothing", false, {{"controlPlane", R"({"machine":{"customHYXKeys":{}}})"}}, "",
       {}},
      {"two keys replace the template's map", false,
       {{"controlPlane", R"({"machine":{"customHYXKeys":{"guestinfo.b":"2","guestinfo.a":"1"}}})"}},
       R"({"customHYXKeys":{"guestinfo.a":"1","guestinfo.b":"2"}})",
       {R"("Setting ControlPlane CustomHYXKeys to map[guestinfo.a:1 guestinfo.b:2]")"}},
      {"the control plane reads its own variable", false,
       {{"worker", R"({"machine":{"customHYXKeys":{"k":"v"}}})"}}, "", {}},
      {"a machine without keys changes nothing", false, {{"controlPlane", R"({"machine":{"numCPUs":2}})"}}, "", {}},
      {"worker keys; escaped quotes are cleaned", true,
       {{"worker", R"({\"machine\":{\"customHYXKeys\":{\"k\":\"v\"}}})"}}, R"({"customHYXKeys":{"k":"v"}})",
       {R"("Setting Worker CustomHYXKeys to map[k:v]")"}},
      {"worker variable absent", true, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMachine(R"({"customHYXKeys":{"old":"x"}})");
    vars_ = c.vars;
    ASSERT_EQ(c.worker ? RunMachine(PatchWorkerVMCustomizations) : RunMachine(PatchControlPlaneVMCustomizations),
              "<ok>");
    if (c.want.empty()) {
      EXPECT_TRUE(Unchanged());
    } else {
      EXPECT_EQ(Spec(), J(c.want));
      ExpectPatchApplies();
    }
    EXPECT_EQ(Lines(), c.log);
  }
}

TEST_F(VMCustomizationsTest, Errors) {
  LoadMachine("{}");
  // The two values fail at different depths: a list where the map of keys belongs, and a number in
  // place of the whole record.
  vars_ = {{"controlPlane", R"({"machine":{"customHYXKeys":[]}})"}, {"worker", "5"}};
  EXPECT_TRUE(RunMachine(PatchControlPlaneVMCustomizations).starts_with("failed to unmarshal controlPlane variable: "));
  // Runs on the same template without a reload, so the check below covers both patches.
  EXPECT_TRUE(RunMachine(PatchWorkerVMCustomizations).starts_with("failed to unmarshal worker variable: "));
  EXPECT_TRUE(Unchanged());
}

}  // namespace
}  // namespace orlan::patches::norvane
// clang-format on
