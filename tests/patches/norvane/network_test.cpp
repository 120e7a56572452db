// Machine templates: the first network device (name, DNS, MTU, DHCP, pools).
#include "patches/norvane/norvane.hpp"
#include "support/fixture.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::patches::norvane {
namespace {

using testing::NorvaneTest;

constexpr std::string_view kNetworkDomara = R"({"server":"s","network":"vm-network"})";
constexpr std::string_view kPool = R"({"apiGroup":"ipam.cluster.x-k8s.io","kind":"InClusterIPPool","name":"pool-a"})";

// builtin with the control-plane version and a cluster network of the given pods.
std::string ControlPlaneBuiltin(std::string_view pods) {
  return R"({"controlPlane":{"version":"v1.30.1"},"cluster":{"name":"c1","network":{"pods":)" + std::string(pods) +
         "}}}";
}
// The address family comes from the pod ranges: one IPv4 range, one IPv6 range, or one of both.
const std::string kIPv4 = ControlPlaneBuiltin(R"(["192.168.0.0/16"])");
const std::string kIPv6 = ControlPlaneBuiltin(R"(["fd00::/48"])");
const std::string kDual = ControlPlaneBuiltin(R"(["192.168.0.0/16","fd00::/48"])");
// Without a cluster network no family can be derived, so the patch turns on no DHCP by itself.
const std::string kNoFamily = R"({"controlPlane":{"version":"v1.30.1"},"cluster":{"name":"c1"}})";

class MachineNetworkTest : public NorvaneTest {};

// DHCP has two sources. The cluster's family turns on DHCP4, DHCP6 or both, but not when the
// network variable brings address pools. The dhcp4 and dhcp6 settings of that variable apply with
// or without pools and win over the family.
TEST_F(MachineNetworkTest, ConfiguresTheFirstDevice) {
  struct Case {
    std::string name;
    bool worker;
    std::string spec;  // spec.template.spec before
    VariableMap vars;  // besides domara
    // The whole list, so a change to the second device, or a device too many, fails the row.
    std::string want;  // network.devices after
  };
  const std::string pools = "[" + std::string(kPool) + "]";
  // With kDual and pools but no dhcp setting, the device gets no DHCP. Non-empty nameservers add
  // useDNS false, even where dhcp4 false leaves dhcp4 itself out: that row still wants
  // dhcp4Overrides. Overrides are replaced, not merged, so useDNS true with useNTP false becomes
  // useDNS false alone. A family does not turn the other one off: the first of two devices keeps
  // its dhcp6 on an IPv4 cluster. A dhcp4 of false shows up as a missing member.
  const Case cases[] = {
      // Families without pools.
      {"IPv4, no network variable, no role network: name and DHCP4", false, "{}", {{"builtin", kIPv4}},
       R"([{"networkName":"vm-network","dhcp4":true}])"},
      {"IPv6: DHCP6", false, "{}", {{"builtin", kIPv6}}, R"([{"networkName":"vm-network","dhcp6":true}])"},
      {"dual stack with nameservers: both DHCPs without their DNS", false, "{}",
       {{"builtin", kDual}, {"controlPlane", R"({"network":{"nameservers":["10.0.0.2"]}})"}},
       R"([{"networkName":"vm-network","nameservers":["10.0.0.2"],"dhcp4":true,"dhcp4Overrides":{"useDNS":false},
            "dhcp6":true,"dhcp6Overrides":{"useDNS":false}}])"},
      {"no family: no DHCP", false, "{}", {{"builtin", kNoFamily}}, R"([{"networkName":"vm-network"}])"},
      {"no builtin cluster at all: no DHCP", false, "{}", {}, R"([{"networkName":"vm-network"}])"},
      // The role's network.
      {"search domains and MTU; empty nameservers are not set and need no overrides", false, "{}",
       {{"builtin", kIPv4},
        {"controlPlane", R"({"network":{"nameservers":[],"searchDomains":["corp.example"],"mtu":9000}})"}},
       R"([{"networkName":"vm-network","searchDomains":["corp.example"],"mtu":9000,"dhcp4":true}])"},
      {"MTU 0 is written", false, "{}", {{"builtin", kNoFamily}, {"controlPlane", R"({"network":{"mtu":0}})"}},
       R"([{"networkName":"vm-network","mtu":0}])"},
      {"workers read the worker network", true, "{}",
       {{"builtin", kNoFamily},
        {"controlPlane", R"({"network":{"nameservers":["10.0.0.1"]}})"},
        {"worker", R"({"network":{"nameservers":["10.0.0.9","10.0.0.8"]}})"}},
       R"([{"networkName":"vm-network","nameservers":["10.0.0.9","10.0.0.8"]}])"},
      // Only the first device is changed; its other members stay.
      {"the first of two devices", false,
       R"({"network":{"devices":[{"networkName":"old","dhcp6":true,"macAddr":"00:50:56:00:00:01",
                                   "nameservers":["1.1.1.1"],"dhcp4Overrides":{"useDNS":true,"useNTP":false}},
                                  {"networkName":"second"}]}})",
       {{"builtin", kIPv4}, {"controlPlane", R"({"network":{"nameservers":["10.0.0.2"]}})"}},
       R"([{"networkName":"vm-network","dhcp6":true,"macAddr":"00:50:56:00:00:01","nameservers":["10.0.0.2"],
            "dhcp4":true,"dhcp4Overrides":{"useDNS":false}},
           {"networkName":"second"}])"},
      // Pools and the network variable's DHCP settings.
      {"a pool and dhcp4 false: no family DHCP, pool appended, dhcp4 false", false,
       R"({"network":{"devices":[{"networkName":"x","dhcp4":true}]}})",
       {{"builtin", kIPv4}, {"network", R"({"addressesFromPools":)" + pools + R"(,"dhcp4":false})"}},
       R"([{"networkName":"vm-network","addressesFromPools":[)" + std::string(kPool) + "]}]"},
      {"pools are appended after the device's own", false,
       R"({"network":{"devices":[{"networkName":"x","addressesFromPools":[{"apiGroup":"g","kind":"K","name":"n"}]}]}})",
       {{"builtin", kDual},
        {"network", R"({"addressesFromPools":[)" + std::string(kPool) +
                        R"(,{"apiGroup":"","kind":"GlobalInClusterIPPool","name":"pool-b"}]})"}},
       R"([{"networkName":"vm-network","addressesFromPools":[{"apiGroup":"g","kind":"K","name":"n"},)" +
           std::string(kPool) + R"(,{"apiGroup":"","kind":"GlobalInClusterIPPool","name":"pool-b"}]}])"},
      {"dhcp6 true with pools", false, "{}",
       {{"builtin", kIPv4}, {"network", R"({"addressesFromPools":)" + pools + R"(,"dhcp6":true})"}},
       R"([{"networkName":"vm-network","addressesFromPools":[)" + std::string(kPool) + R"(],"dhcp6":true}])"},
      {"dhcp4 false overrides the family; nameservers still turn off DHCP DNS", false, "{}",
       {{"builtin", kIPv4},
        {"controlPlane", R"({"network":{"nameservers":["10.0.0.2"]}})"},
        {"network", R"({"dhcp4":false})"}},
       R"([{"networkName":"vm-network","nameservers":["10.0.0.2"],"dhcp4Overrides":{"useDNS":false}}])"},
      {"dhcp6 true on an IPv4 cluster adds DHCP6", false, "{}",
       {{"builtin", kIPv4}, {"network", R"({"dhcp6":true,"ipv6Primary":false})"}},
       R"([{"networkName":"vm-network","dhcp4":true,"dhcp6":true}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMachine(c.spec);
    vars_ = c.vars;
    // Set after the copy, so a row can neither replace nor omit it.
    vars_["domara"] = kNetworkDomara;
    ASSERT_EQ(c.worker ? RunMachine(PatchWorkerNetworkConfiguration)
                       : RunMachine(PatchControlPlaneNetworkConfiguration),
              "<ok>");
    EXPECT_EQ(Spec().at("network").at("devices"), J(c.want));
    ExpectPatchApplies();
  }
}

// kDual alone would turn on both DHCP versions, but the pool switches the family step off. The
// DHCP4 line therefore comes from the network variable, and there is no DHCP6 line. The
// nameservers are the reason for the UseDNS line at the end.
TEST_F(MachineNetworkTest, LogsEachField) {
  LoadMachine("{}");
  vars_ = {{"domara", std::string(kNetworkDomara)},
           {"builtin", kDual},
           {"controlPlane", R"({"network":{"nameservers":["10.0.0.2"],"searchDomains":["a.example"],"mtu":1500}})"},
           {"network", R"({"addressesFromPools":[)" + std::string(kPool) + R"(],"dhcp4":true})"}};
  ASSERT_EQ(RunMachine(PatchControlPlaneNetworkConfiguration), "<ok>");
  // Used twice below: in brackets as the list from the variable, and bare for the one pool that is
  // appended.
  const std::string pool =
      R"({"apiGroup":"ipam.cluster.x-k8s.io","kind":"InClusterIPPool","name":"pool-a"})";
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"("Setting field on network device spec" NetworkName="vm-network")",
                         R"("Setting field on network device spec" Nameservers=["10.0.0.2"])",
                         R"("Setting field on network device spec" SearchDomains=["a.example"])",
                         R"("Setting field on network device spec" MTU=1500)",
                         R"("DHCP4 and Node IPAM configured for device" dhcp4=true addressesFromPools=[)" + pool + "]",
                         R"("Setting field on network device spec" AddressesFromPools=)" + pool,
                         R"("Setting field on network device spec" DHCP4=true)",
                         R"("Setting field on network device spec" DHCP4Overrides.UseDNS=false)",
                     }));
}

TEST_F(MachineNetworkTest, Errors) {
  struct Case {
    std::string name;
    VariableMap vars;
    std::string want;  // a prefix when it ends in ": "
    // Tells how far the patch got. The network name is required before anything is written, and it
    // is set before the role and network variables are read, so their failures leave it in the
    // template.
    bool named;        // networkName was set before the failure
  };
  const Case cases[] = {
      {"no domara network", {{"domara", R"({"server":"s"})"}, {"builtin", kIPv4}},
       "The Domara network name (`.domara.network`) is required", false},
      {"no domara", {{"builtin", kIPv4}}, "The Domara network name (`.domara.network`) is required", false},
      {"a role variable that does not decode",
       {{"domara", std::string(kNetworkDomara)}, {"controlPlane", R"({"network":{"mtu":"1500"}})"}},
       "could not get machine network from variables: failed to unmarshal controlPlane variable: ", true},
      {"a network variable that does not decode",
       {{"domara", std::string(kNetworkDomara)}, {"builtin", kIPv4}, {"network", R"({"dhcp4":"yes"})"}},
       "unmarshal network variable: ", true},
      {"pods and services of different families",
       {{"domara", std::string(kNetworkDomara)},
        {"builtin", R"({"cluster":{"network":{"pods":["10.0.0.0/8"],"services":["fd00::/108"]}}})"}},
       "pods and services IP family mismatch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMachine("{}");
    vars_ = c.vars;
    const std::string err = RunMachine(PatchControlPlaneNetworkConfiguration);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(c.want)) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
    if (c.named) {
      // The template started as "{}", so the patch created this device, and the failure does not
      // take it away again.
      EXPECT_EQ(Spec().at("network").at("devices").at(0).at("networkName"), "vm-network");
    } else {
      // Without a network name not even an empty device may be left behind.
      EXPECT_TRUE(Unchanged());
    }
  }
}

TEST_F(MachineNetworkTest, WithoutARoleFailsAfterSettingTheName) {
  // An empty list, so the patch has to add the device; the other tests start without a network or
  // with devices in it.
  LoadMachine(R"({"network":{"devices":[]}})");
  vars_ = {{"domara", std::string(kNetworkDomara)}, {"builtin", kIPv4}};
  // Built on the object inside doc_, so that writes through tpl show up in Spec() below.
  api::NorvaneMachineTemplate tpl(doc_.get_object());
  // Called directly because the two role patches stand for a role each; nullopt is neither.
  auto s = PatchMachineNetworkConfiguration(ctx_, std::nullopt, tpl, vars_, holder_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "called PatchMachineNetworkConfiguration without context");
  // The role is checked after the name is written, so the device stays.
  EXPECT_EQ(Spec(), J(R"({"network":{"devices":[{"networkName":"vm-network"}]}})"));
}

// Three outcomes have to stay apart: a record with the given fields, an empty record when the
// variable has no network, and no record when the variable is absent.
TEST(GetMachineNetwork, ReadsTheRolesNetwork) {
  const VariableMap vars = {{"controlPlane", R"({"network":{"mtu":1400,"nameservers":["a"]}})"},
                            {"worker", R"({"machine":{"numCPUs":2}})"}};
  auto cp = getMachineNetwork(true, vars);
  // The outer result says whether reading succeeded, the inner optional whether there is a record.
  // Both must hold before the fields are read.
  ASSERT_TRUE(cp && cp->has_value());
  EXPECT_EQ((*cp)->MTU, 1400);
  EXPECT_EQ((*cp)->Nameservers, std::vector<std::string>{"a"});
  // A member that is left out stays unset. For the MTU this matters, since 0 is a value the patch
  // writes.
  EXPECT_FALSE((*cp)->SearchDomains);

  auto worker = getMachineNetwork(false, vars);  // no network: an empty record
  ASSERT_TRUE(worker && worker->has_value());
  // Tests presence, not value: an MTU of 0 would count as set and fail here.
  EXPECT_FALSE((*worker)->MTU || (*worker)->Nameservers || (*worker)->SearchDomains);

  auto absent = getMachineNetwork(false, {});
  // An absent variable is no error: reading succeeds and holds nothing.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace orlan::patches::norvane
// clang-format on
