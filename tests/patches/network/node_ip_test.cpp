// The kubelet node-IP pre-kubeadm command of control-plane nodes and the family
// it is chosen by.
#include "patches/network/network.hpp"
#include "support/fixture.hpp"

namespace orlan::patches::network_test {
namespace {

using namespace orlan::testing;
using network::getIPFamlilyFromTemplateVariables;
using network::KubeletNodeIPCommand;
using network::PatchKubeletNodeIPInKCPPreKubeadmCmd;

// The eight commands, written out in full: the node's shell and stream editor
// depend on every character.
constexpr std::string_view kIPv4Map =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n    node-ip: $(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";
// The shell's double quotes turn each \\n into \n, which sed writes as a line break, and & puts
// the matched "kubeletExtraArgs:" back in front. The list form needs a name line and a value line
// where the map form has one key, which makes it 18 characters longer: 262 against 244.
constexpr std::string_view kIPv4List =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n  - name: node-ip\\n    value: $(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";
// Differs from the IPv4 map form in the -6 option alone. jq takes the first global address of
// eth0, and the last part edits kubeadm.yaml if that file exists, otherwise
// kubeadm-join-config.yaml.
constexpr std::string_view kIPv6Map =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n    node-ip: $(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";
constexpr std::string_view kIPv6List =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n  - name: node-ip\\n    value: $(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";
// Dual stack runs two look-ups and joins them with a comma, IPv4 first. The second look-up has 80
// characters and the comma one, hence 244 + 81 = 325.
constexpr std::string_view kIPv4PrimaryMap =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n    node-ip: $(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local'),$(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";
// Combines both differences, the list form and the second address: 244 + 18 + 81 = 343 characters.
constexpr std::string_view kIPv4PrimaryList =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n  - name: node-ip\\n    value: $(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local'),$(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";
// Same length as the IPv4-primary form, since the two look-ups merely change places. The order
// carries the meaning: the primary family's address comes first, so a length check alone could not
// tell the two apart.
constexpr std::string_view kIPv6PrimaryMap =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n    node-ip: $(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local'),$(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";
constexpr std::string_view kIPv6PrimaryList =
    R"cmd(sed -i "s/kubeletExtraArgs:/&\\n  - name: node-ip\\n    value: $(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local'),$(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))cmd";

TEST(KubeletNodeIPCommandTest, EightExactCommands) {
  struct Case {
    std::string_view family;
    bool list_form;
    std::string_view expected;
    // Kept as a separate number, so an accidental edit to one of the long constants is noticed
    // even if the command builder was changed in the same way.
    size_t length;
  };
  // The family names are matched as spelled here: capitals for the single-stack families, lower
  // case with "-primary" for dual stack.
  const Case cases[] = {
      {"IPv4", false, kIPv4Map, 244},
      {"IPv4", true, kIPv4List, 262},
      {"IPv6", false, kIPv6Map, 244},
      {"IPv6", true, kIPv6List, 262},
      {"ipv4-primary", false, kIPv4PrimaryMap, 325},
      {"ipv4-primary", true, kIPv4PrimaryList, 343},
      {"ipv6-primary", false, kIPv6PrimaryMap, 325},
      {"ipv6-primary", true, kIPv6PrimaryList, 343},
  };
  for (const Case& c : cases) {
    const std::string cmd = KubeletNodeIPCommand(c.family, c.list_form);
    EXPECT_EQ(cmd, c.expected) << c.family << " list=" << c.list_form;
    EXPECT_EQ(cmd.size(), c.length) << c.family << " list=" << c.list_form;
  }
  // An unknown family gives an empty text, not an error and not some default command.
  EXPECT_EQ(KubeletNodeIPCommand("DualStack", false), "");
}

TEST(IPFamilyForNodeIPTest, FamilyByClusterNetworkAndPrimary) {
  struct Case {
    Builtin builtin;
    std::optional<std::string> network;
    std::string expected;
    std::string log;  // a line that must be logged, if any
  };
  // Missing or empty networks count as IPv4. The primary family matters once the pods are dual
  // stack: a missing network variable, an empty object and ipv6Primary false all lead to
  // ipv4-primary, but the missing variable is also logged.
  const Case cases[] = {
      {{.with_cluster = false}, std::nullopt, "IPv4", "ipFamliy not found, assume it's ipv4 single stack"},
      {{}, std::nullopt, "IPv4", "ipFamliy not found, assume it's ipv4 single stack"},  // cluster without network
      {{.pods = kV4Pods, .services = kV4Services}, std::nullopt, "IPv4", ""},
      {{.pods = std::vector<std::string>{}, .services = std::vector<std::string>{}}, std::nullopt, "IPv4", ""},
      {{.pods = kV6Pods, .services = kV6Services}, R"({"ipv6Primary":false})", "IPv6", ""},
      {{.pods = kDualPods, .services = kDualServices},
       std::nullopt,
       "ipv4-primary",
       "network not found, assume it's ipv4Primary"},
      {{.pods = kDualPods, .services = kDualServices}, "{}", "ipv4-primary", ""},
      {{.pods = kDualPods, .services = kDualServices}, R"({"ipv6Primary":false})", "ipv4-primary", ""},
      {{.pods = kDualPods, .services = kDualServices}, R"({"ipv6Primary":true})", "ipv6-primary", ""},
      // Dual-stack pods win over single-stack services.
      {{.pods = kDualPods, .services = kV4Services}, R"({"ipv6Primary":true})", "ipv6-primary", ""},
  };
  for (const Case& c : cases) {
    VariableMap vars = {{"builtin", c.builtin.Json()}};
    if (c.network) vars["network"] = *c.network;
    LogCapture log;
    auto family = getIPFamlilyFromTemplateVariables(Context{}, vars);
    ASSERT_TRUE(family) << family.error().message();
    EXPECT_EQ(*family, c.expected) << vars["builtin"] << " " << c.network.value_or("<absent>");
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << log.Text();
    }
  }

  // IPv4 pods with IPv6 services are an error, unlike dual-stack pods with IPv4 services, which
  // are accepted in the table above.
  const VariableMap mismatch = {{"builtin", Builtin{.pods = kV4Pods, .services = kV6Services}.Json()}};
  EXPECT_EQ(ErrorText(getIPFamlilyFromTemplateVariables(Context{}, mismatch)), "pods and services IP family mismatch");
  // Dual-stack pods without any services are enough to make the network variable count, so its
  // wrongly typed ipv6Primary comes to light as an error.
  const VariableMap bad_network = {{"builtin", Builtin{.pods = kDualPods}.Json()}, {"network", R"({"ipv6Primary":1})"}};
  EXPECT_EQ(ErrorText(getIPFamlilyFromTemplateVariables(Context{}, bad_network)),
            "could not load network variable: unmarshal network variable: json: cannot unmarshal number into Go "
            "struct field Network.ipv6Primary of type bool");
}

TEST(KubeletNodeIPPatchTest, CommandChosenByVersionAndFamily) {
  struct Case {
    std::string version;
    Builtin network;  // cp_version is filled from `version`
    std::optional<std::string> network_variable;
    std::string_view expected;  // "" = no command
    std::string family_log;
  };
  const Builtin v4{.pods = kV4Pods, .services = kV4Services};
  const Builtin v6{.pods = kV6Pods, .services = kV6Services};
  const Builtin dual{.pods = kDualPods, .services = kDualServices};
  // Three version ranges are covered: below v1.29.0 no command, from v1.29.0 the map form, from
  // v1.31.0 the list form. A release candidate ranks below its release, so v1.29.0-rc.1 gets
  // nothing and v1.31.0-rc.1 still gets the map form. Here "1.29.0" without the "v" is accepted,
  // while the kube-vip switch does not recognise it.
  const Case cases[] = {
      {"v1.28.15", v4, std::nullopt, "", ""},
      {"v1.28.15", dual, R"({"ipv6Primary":true})", "", ""},
      {"v1.29.0-rc.1", v4, std::nullopt, "", ""},
      {"v1.29.0", v4, std::nullopt, kIPv4Map, "[KubeadmControlPlane] IPFamily is IPv4"},
      {"1.29.0", v4, std::nullopt, kIPv4Map, "[KubeadmControlPlane] IPFamily is IPv4"},
      {"v1.30.14+build.3", v6, std::nullopt, kIPv6Map, "[KubeadmControlPlane] IPFamily is IPv6"},
      {"v1.31.0-rc.1", v4, std::nullopt, kIPv4Map, "[KubeadmControlPlane] IPFamily is IPv4"},
      {"v1.31.0", v4, std::nullopt, kIPv4List, "[KubeadmControlPlane] IPFamily is IPv4"},
      {"v1.31.2+build.1", v4, std::nullopt, kIPv4List, "[KubeadmControlPlane] IPFamily is IPv4"},
      {"v1.32.0", v6, std::nullopt, kIPv6List, "[KubeadmControlPlane] IPFamily is IPv6"},
      {"v1.30.0", dual, std::nullopt, kIPv4PrimaryMap, "[KubeadmControlPlane] IPFamily is IPv4 Primary"},
      {"v1.30.0", dual, R"({"ipv6Primary":true})", kIPv6PrimaryMap, "[KubeadmControlPlane] IPFamily is IPv6 Primary"},
      {"v1.31.1", dual, R"({"ipv6Primary":false})", kIPv4PrimaryList, "[KubeadmControlPlane] IPFamily is IPv4 Primary"},
      {"v1.31.1", dual, R"({"ipv6Primary":true})", kIPv6PrimaryList, "[KubeadmControlPlane] IPFamily is IPv6 Primary"},
      {"v1.30.0", Builtin{.with_cluster = false}, std::nullopt, kIPv4Map, "[KubeadmControlPlane] IPFamily is IPv4"},
  };
  for (const Case& c : cases) {
    // A copy, because v4, v6 and dual are shared by several rows and each row needs its own
    // version.
    Builtin builtin = c.network;
    builtin.cp_version = c.version;
    VariableMap vars = {{"builtin", builtin.Json()}};
    if (c.network_variable) vars["network"] = *c.network_variable;
    // An existing command stays first; the new one is appended.
    json::value doc = KcpDoc(R"({"preKubeadmCommands":["echo first"]})");
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    LogCapture log;
    ASSERT_TRUE(PatchKubeletNodeIPInKCPPreKubeadmCmd(Context{}, tpl, vars, kHolder)) << c.version;
    // For the versions without a command the list must still be exactly "echo first"; the
    // comparison also catches an empty text that was appended.
    json::array expected = {"echo first"};
    if (!c.expected.empty()) expected.emplace_back(c.expected);
    EXPECT_EQ(KcpSpec(doc).at("preKubeadmCommands"), expected) << c.version << " " << vars["builtin"];
    EXPECT_EQ(log.Has("[KubeadmControlPlane]Setting node ip for kubelet in PreKubeadmCommands"), !c.expected.empty());
    if (!c.family_log.empty()) {
      EXPECT_TRUE(log.Has(c.family_log)) << c.version << log.Text();
    }
  }
}

TEST(KubeletNodeIPPatchTest, CreatesTheListAndFailsWithoutChange) {
  json::value doc = KcpDoc();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  // The builtin names no pod or service networks, so the family falls back to IPv4, and v1.29.3
  // lies in the range of the map form. The template has no preKubeadmCommands yet, so the patch
  // has to create the list.
  ASSERT_TRUE(PatchKubeletNodeIPInKCPPreKubeadmCmd(Context{}, tpl,
                                                   {{"builtin", Builtin{.cp_version = "v1.29.3"}.Json()}}, kHolder));
  EXPECT_EQ(KcpSpec(doc).at("preKubeadmCommands"), (json::array{kIPv4Map}));

  struct Case {
    VariableMap vars;
    std::string error;
  };
  // The version must be complete: "v1.30" fails for want of a patch number, and "latest" is an
  // error here although the kube-vip patch accepts it. Errors from the family look-up are passed
  // on behind "could not load ipFamily variable: ", with the inner message kept whole.
  const Case cases[] = {
      {{}, "could not find controlPlane version"},
      {{{"builtin", R"({"controlPlane":{"version":129}})"}},
       "could not load controlPlane version variable: invalid syntax"},
      {{{"builtin", Builtin{.cp_version = "latest"}.Json()}}, "could not parse controlPlane version: latest"},
      {{{"builtin", Builtin{.cp_version = "v1.30"}.Json()}}, "could not parse controlPlane version: v1.30"},
      {{{"builtin", Builtin{.cp_version = "v1.30.0", .pods = kV4Pods, .services = kV6Services}.Json()}},
       "could not load ipFamily variable: pods and services IP family mismatch"},
      {{{"builtin", Builtin{.cp_version = "v1.30.0", .pods = kDualPods}.Json()}, {"network", "[]"}},
       "could not load ipFamily variable: could not load network variable: unmarshal network variable: json: "
       "cannot unmarshal array into Go value of type Network"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh template, so a change left by one failure cannot hide behind or spill
    // into another case.
    json::value untouched = KcpDoc();
    api::KubeadmControlPlaneTemplate t(untouched.as_object());
    EXPECT_EQ(ErrorText(PatchKubeletNodeIPInKCPPreKubeadmCmd(Context{}, t, c.vars, kHolder)), c.error);
    EXPECT_EQ(untouched, KcpDoc());
  }
}

}  // namespace
}  // namespace orlan::patches::network_test
