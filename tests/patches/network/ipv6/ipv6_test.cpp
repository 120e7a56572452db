// IPv6 and dual-stack clusters: the predicates on the cluster networks, bind
// addresses and the /etc/hosts lines.
#include "patches/network/ipv6/ipv6.hpp"
#include "support/fixture.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::patches::network_test {
namespace {

using namespace orlan::testing;
using namespace network::ipv6;

// Checks how IPv6 and dual-stack clusters are recognised and what follows for bind addresses, the
// kubelet node IP and /etc/hosts. A Builtin describes the cluster networks, and Vars() turns it
// into the variable map that the predicates and patches read. A patch edits a JSON document
// through a template view, and the test then inspects that document. Two facts are kept apart
// throughout: the IP families come from the builtin networks, the primary family from the separate
// network variable. LogCapture is created before the calls whose messages it checks.
constexpr std::string_view kLocalhost = R"cmd(echo "::1         localhost" >> /etc/hosts)cmd";
// Used when addresses come from pools. It gathers the addresses of all interfaces in the
// cloud-init metadata, takes the first and cuts the prefix length, so fd00::5/64 becomes fd00::5.
constexpr std::string_view kHostnameIPAM =
    R"cmd(echo $(cloud-init query ds | jq -r '[.meta_data.network.config.ethernets[].addresses[]][0] | split("/")[0]') $(hostname) >> /etc/hosts)cmd";
// Used without pools. The address is not known in advance, so the command asks eth0 for its first
// global IPv6 address when it runs on the node. The local field has no prefix length, so nothing
// is cut off.
constexpr std::string_view kHostnameDHCP =
    R"cmd(echo "$(ip -6 -json addr show dev eth0 scope global | jq -r .[0].addr_info[0].local) $(hostname)" >> /etc/hosts)cmd";

const Builtin kV4{.pods = kV4Pods, .services = kV4Services};
const Builtin kV6{.pods = kV6Pods, .services = kV6Services};
// Says that both families are present, not which one is primary; kPrimary or kNotPrimary adds
// that.
const Builtin kDual{.pods = kDualPods, .services = kDualServices};
constexpr const char* kPrimary = R"({"ipv6Primary":true})";
constexpr const char* kNotPrimary = R"({"ipv6Primary":false})";

// builtin is taken by value, so setting the version leaves the shared constants alone. network is
// raw JSON text and may be wrong on purpose. nullopt leaves the key out, which the predicates
// treat and log differently from an empty object "{}".
VariableMap Vars(Builtin builtin, std::optional<std::string> network, std::string cp_version = "v1.30.0") {
  builtin.cp_version = cp_version;
  VariableMap vars = {{"builtin", builtin.Json()}};
  if (network) vars["network"] = *network;
  return vars;
}

TEST(IPv6PredicatesTest, TableOfClusterNetworks) {
  struct Case {
    std::string name;
    Builtin builtin;
    std::optional<std::string> network;
    // True when both families are present and ipv6Primary is set; single-stack IPv6 gives false.
    bool dual_and_primary;
    bool v6_or_dual;
    // True for single-stack IPv6, whatever the flag says, and for dual stack with IPv6 primary.
    bool v6_or_primary;
    // Fragments that must appear in the log. An empty list makes no claim that the log is silent.
    std::vector<std::string> logs;
  };
  // ipv6Primary matters for dual stack alone: the ipv4 row sets it and still gets three times
  // false. One network is enough to tell the family, as in "ipv6 services only", and dual-stack
  // pods with IPv6 services count as dual. For "dual, network without ipv6Primary" the missing
  // flag reads as false, which gives false, true, false.
  const Case cases[] = {
      {"no builtin.cluster",
       {.with_cluster = false},
       kPrimary,
       false,
       false,
       false,
       {"ipFamily not found, assume it's ipv4", "builtin network not found, assume it's ipv4"}},
      {"cluster without network", {}, kPrimary, false, false, false, {"ip family not found, assume it's ipv4Primary"}},
      {"ipv4", kV4, kPrimary, false, false, false, {}},
      {"ipv4 without network variable",
       kV4,
       std::nullopt,
       false,
       false,
       false,
       {"network not found, assume it's ipv4 single stack", "network not found, assume it's ipv4Primary"}},
      {"ipv6", kV6, std::nullopt, false, true, true, {"network not found, assume it's ipv4 single stack"}},
      {"ipv6 services only", {.services = kV6Services}, kNotPrimary, false, true, true, {}},
      {"dual without network variable",
       kDual,
       std::nullopt,
       false,
       true,
       false,
       {"network not found, assume it's ipv4Primary"}},
      {"dual, network without ipv6Primary", kDual, "{}", false, true, false, {}},
      {"dual, ipv4 primary", kDual, kNotPrimary, false, true, false, {}},
      {"dual, ipv6 primary", kDual, kPrimary, true, true, true, {}},
      {"dual pods, ipv6 services, ipv6 primary", {.pods = kDualPods, .services = kV6Services}, kPrimary, true, true,
       true, {}},
  };
  for (const Case& c : cases) {
    const VariableMap vars = Vars(c.builtin, c.network);
    // One capture spans the three calls, so a row lists the messages of all of them together.
    LogCapture log;
    EXPECT_EQ(checkIsDualStackAndIPv6PrimaryFromTemplateVariables(Context{}, vars).value(), c.dual_and_primary)
        << c.name;
    EXPECT_EQ(isIPv6OrDualstackFromTemplateVariables(Context{}, vars).value(), c.v6_or_dual) << c.name;
    EXPECT_EQ(isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(Context{}, vars).value(), c.v6_or_primary) << c.name;
    for (const auto& line : c.logs) EXPECT_TRUE(log.Has(line)) << c.name << ": " << line << "\n" << log.Text();
  }
}

TEST(IPv6PredicatesTest, NoBuiltinClusterIsQuietForTheDualStackCheck) {
  LogCapture log;
  // The second {} is an empty optional, so the network variable is absent here; it is not the JSON
  // text "{}".
  EXPECT_FALSE(checkIsDualStackAndIPv6PrimaryFromTemplateVariables(Context{}, Vars({.with_cluster = false}, {})).value());
  EXPECT_EQ(log.Text(), "");
}

TEST(IPv6PredicatesTest, ErrorsAreWrapped) {
  // The two networks have no family in common. Dual-stack pods with IPv6 services, by contrast,
  // are accepted in the table above.
  const VariableMap mismatch = Vars({.pods = kV4Pods, .services = kV6Services}, kPrimary);
  const std::string family_error = "could not evaluate the ip family: pods and services IP family mismatch";
  EXPECT_EQ(ErrorText(checkIsDualStackAndIPv6PrimaryFromTemplateVariables(Context{}, mismatch)), family_error);
  EXPECT_EQ(ErrorText(isIPv6OrDualstackFromTemplateVariables(Context{}, mismatch)), family_error);
  EXPECT_EQ(ErrorText(isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(Context{}, mismatch)), family_error);

  // pods is a plain string where the decoder wants another type, so the failure comes from reading
  // builtin.cluster, before a family is worked out.
  const VariableMap bad_cluster = {{"builtin", R"({"cluster":{"network":{"pods":"10.0.0.0/8"}}})"}};
  // The decoder's own words follow the accessor's texts.
  const std::string cluster_error =
      "could not load builtin.cluster.network variable: could not load builtin.cluster variable: failed to unmarshal "
      "builtin.cluster variable: json: cannot unmarshal string into ";
  EXPECT_TRUE(ErrorText(checkIsDualStackAndIPv6PrimaryFromTemplateVariables(Context{}, bad_cluster))
                  .starts_with(cluster_error));
  EXPECT_TRUE(ErrorText(isIPv6OrDualstackFromTemplateVariables(Context{}, bad_cluster)).starts_with(cluster_error));
  EXPECT_TRUE(
      ErrorText(isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(Context{}, bad_cluster)).starts_with(cluster_error));

  // Dual stack is needed here, since for other families the answer does not depend on ipv6Primary.
  // isIPAM reads the network variable for its pools and so fails in the same way.
  const VariableMap bad_network = Vars(kDual, R"({"ipv6Primary":"yes"})");
  const std::string network_error =
      "could not load network variable: unmarshal network variable: json: cannot unmarshal string into Go struct "
      "field Network.ipv6Primary of type bool";
  EXPECT_EQ(ErrorText(checkIsDualStackAndIPv6PrimaryFromTemplateVariables(Context{}, bad_network)), network_error);
  EXPECT_EQ(ErrorText(isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(Context{}, bad_network)), network_error);
  EXPECT_EQ(ErrorText(isIPAM(Context{}, bad_network)), network_error);
  // IPv6 single stack answers before the network variable is read.
  EXPECT_TRUE(isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(Context{}, Vars(kV6, R"({"ipv6Primary":"yes"})")).value());
}

TEST(IPv6PredicatesTest, IPAMWhenPoolsAreGiven) {
  struct Case {
    std::optional<std::string> network;
    bool ipam;
  };
  // An empty list and null both mean that no pools are given.
  const Case cases[] = {
      {std::nullopt, false},
      {"{}", false},
      {R"({"addressesFromPools":[]})", false},
      {R"({"addressesFromPools":null})", false},
      {R"({"addressesFromPools":[{"apiGroup":"ipam.cluster.x-k8s.io","kind":"InClusterIPPool","name":"p"}]})", true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(isIPAM(Context{}, Vars(kV6, c.network)).value(), c.ipam) << c.network.value_or("<absent>");
    // The DHCP message belongs to the absent variable alone. A variable with an empty pool list
    // gives the same answer without it.
    EXPECT_EQ(log.Has("network not found, assume it's dhcp"), !c.network.has_value());
  }
}

TEST(BindAddressKCPTest, IPv6PrimaryDualStackOnly) {
  struct Case {
    std::string name;
    Builtin builtin;
    std::optional<std::string> network;
    std::string version;
    bool bind;
    bool node_ip;
  };
  // bind needs dual stack with IPv6 primary at whatever version; single-stack IPv6 gets nothing.
  // node_ip also needs a version below v1.29.0. v1.29.0-rc.1 still counts as below, because a
  // pre-release sorts before its release. The last row shows that the version may come without the
  // leading v and with build metadata.
  const Case cases[] = {
      {"ipv4", kV4, kPrimary, "v1.30.0", false, false},
      {"ipv6 single stack", kV6, kPrimary, "v1.28.4", false, false},
      {"dual without network variable", kDual, std::nullopt, "v1.28.4", false, false},
      {"dual, ipv4 primary", kDual, kNotPrimary, "v1.28.4", false, false},
      {"dual, ipv6 primary, v1.28.4", kDual, kPrimary, "v1.28.4", true, true},
      {"dual, ipv6 primary, v1.29.0-rc.1", kDual, kPrimary, "v1.29.0-rc.1", true, true},
      {"dual, ipv6 primary, v1.29.0", kDual, kPrimary, "v1.29.0", true, false},
      {"dual, ipv6 primary, 1.30.2+build.4", kDual, kPrimary, "1.30.2+build.4", true, false},
  };
  for (const Case& c : cases) {
    VariableMap vars = Vars(c.builtin, c.network, c.version);
    // The value is a JSON string, quotes included, and ends up as advertise-address without them.
    vars["apiServerEndpoint"] = R"("fd00::100")";
    // A user argument on the API server stays; bind-address replaces an earlier value.
    const std::string before =
        R"({"clusterConfiguration":{"apiServer":{"extraArgs":{"v":"2","bind-address":"0.0.0.0"}}}})";
    json::value doc = KcpDoc(before);
    // The view works on doc itself, so the patch's changes are read from doc afterwards.
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    LogCapture log;
    ASSERT_TRUE(PatchBindAddressWithIPv6ConfigForKCP(Context{}, tpl, vars, kHolder)) << c.name;
    // Rows without bind have no node_ip either, so comparing the whole document settles both.
    if (!c.bind) {
      EXPECT_EQ(doc, KcpDoc(before)) << c.name;
      continue;
    }
    EXPECT_TRUE(log.Has("[KubeadmControlPlane]Setting bindAddress related parameters"));
    const json::object& spec = KcpSpec(doc);
    const json::value& cluster = spec.at("clusterConfiguration");
    EXPECT_EQ(cluster.at("apiServer").at("extraArgs"),
              (json::object{{"v", "2"}, {"bind-address", "::"}, {"advertise-address", "fd00::100"}}))
        << c.name;
    // The input has no controllerManager or scheduler section, so the patch has to create both.
    EXPECT_EQ(cluster.at("controllerManager").at("extraArgs"), (json::object{{"bind-address", "::"}})) << c.name;
    EXPECT_EQ(cluster.at("scheduler").at("extraArgs"), (json::object{{"bind-address", "::"}})) << c.name;
    if (c.node_ip) {
      for (const char* config : {"initConfiguration", "joinConfiguration"}) {
        EXPECT_EQ(spec.at(config).at("nodeRegistration").at("kubeletExtraArgs"), (json::object{{"node-ip", "::"}}))
            << c.name << " " << config;
      }
    } else {
      // From v1.29.0 on the node registration is not touched, and no empty section may be left
      // behind.
      EXPECT_FALSE(spec.contains("initConfiguration")) << c.name;
      EXPECT_FALSE(spec.contains("joinConfiguration")) << c.name;
    }
  }
}

TEST(BindAddressKCPTest, ErrorsLeaveTheTemplateUnchanged) {
  struct Case {
    VariableMap vars;
    std::string error;
  };
  // The rows fail one after another along the patch's way: version missing, version unreadable,
  // family mismatch, endpoint missing, endpoint of the wrong type. The first row calls Json()
  // directly, because Vars() would fill in a version.
  const Case cases[] = {
      // The version is required even for IPv4 clusters.
      {{{"builtin", kV4.Json()}}, "could not find controlPlane version"},
      {Vars(kV4, std::nullopt, "latest"), "could not parse controlPlane version: latest"},
      {Vars({.pods = kV4Pods, .services = kV6Services}, kPrimary),
       "could not check if ipv6 is primary: could not evaluate the ip family: pods and services IP family mismatch"},
      {Vars(kDual, kPrimary), "failed to find apiserverEndpoint"},
      {[] {
         VariableMap v = Vars(kDual, kPrimary);
         // A JSON number where a string is expected, hence the invalid syntax error.
         v["apiServerEndpoint"] = "6443";
         return v;
       }(),
       "finding apiServerEndpoint: invalid syntax"},
  };
  for (const Case& c : cases) {
    json::value doc = KcpDoc();
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    EXPECT_EQ(ErrorText(PatchBindAddressWithIPv6ConfigForKCP(Context{}, tpl, c.vars, kHolder)), c.error);
    // A failed call must leave the document equal to a fresh one, with no half-written sections.
    EXPECT_EQ(doc, KcpDoc());
  }
}

TEST(BindAddressWorkerTest, LinuxWorkersOfIPv6PrimaryDualStack) {
  struct Case {
    std::string name;
    Builtin builtin;
    std::optional<std::string> network;
    bool node_ip;
  };
  // The machine deployment class separates Linux from Windows workers. As on the control plane,
  // single-stack IPv6 gets no node-ip.
  const Case cases[] = {
      {"linux, dual, ipv6 primary", {.pods = kDualPods, .services = kDualServices, .md_class = "orlan-worker"}, kPrimary,
       true},
      {"linux, dual, ipv4 primary", {.pods = kDualPods, .services = kDualServices, .md_class = "orlan-worker"},
       kNotPrimary, false},
      {"linux, ipv6", {.pods = kV6Pods, .services = kV6Services, .md_class = "orlan-worker"}, kPrimary, false},
      {"windows, dual, ipv6 primary",
       {.pods = kDualPods, .services = kDualServices, .md_class = "orlan-worker-windows"},
       kPrimary,
       false},
  };
  for (const Case& c : cases) {
    // Any version: the worker's node-ip does not depend on it.
    for (const char* version : {"v1.28.4", "v1.31.0"}) {
      // The existing v argument must survive in every row, whether or not node-ip is added next to
      // it.
      json::value doc = KctDoc(R"({"joinConfiguration":{"nodeRegistration":{"kubeletExtraArgs":{"v":"4"}}}})");
      api::KubeadmConfigTemplate tpl(doc.as_object());
      ASSERT_TRUE(PatchBindAddressWithIPv6ConfigForKubeadmConfig(Context{}, tpl, Vars(c.builtin, c.network, version),
                                                                 kHolder))
          << c.name;
      json::object expected_args{{"v", "4"}};
      if (c.node_ip) expected_args["node-ip"] = "::";
      EXPECT_EQ(KctSpec(doc).at("joinConfiguration").at("nodeRegistration").at("kubeletExtraArgs"), expected_args)
          << c.name << " " << version;
    }
  }

  // Starts without a joinConfiguration, so the patch must build the whole path down to
  // kubeletExtraArgs. Dual-stack pods are enough here; no services are given.
  json::value doc = KctDoc();
  api::KubeadmConfigTemplate tpl(doc.as_object());
  ASSERT_TRUE(PatchBindAddressWithIPv6ConfigForKubeadmConfig(
      Context{}, tpl, Vars({.pods = kDualPods, .md_class = "orlan-worker"}, kPrimary), kHolder));
  EXPECT_EQ(KctSpec(doc), (json::object{{"joinConfiguration",
                                         json::object{{"nodeRegistration",
                                                       json::object{{"kubeletExtraArgs",
                                                                     json::object{{"node-ip", "::"}}}}}}}}));

  // One document serves both failing calls, and the comparison at the end covers them together.
  json::value untouched = KctDoc();
  api::KubeadmConfigTemplate t(untouched.as_object());
  EXPECT_EQ(ErrorText(PatchBindAddressWithIPv6ConfigForKubeadmConfig(
                Context{}, t, Vars({.pods = kV4Pods, .services = kV6Services, .md_class = "orlan-worker"}, kPrimary),
                kHolder)),
            "could not check if ipv6 is primary: could not evaluate the ip family: pods and services IP family "
            "mismatch");
  // The class is a bool instead of a string, so the call already fails on reading it.
  EXPECT_EQ(ErrorText(PatchBindAddressWithIPv6ConfigForKubeadmConfig(
                Context{}, t, {{"builtin", R"({"machineDeployment":{"class":true}})"}}, kHolder)),
            "could not get variable builtin.machineDeployment.class: invalid syntax");
  EXPECT_EQ(untouched, KctDoc());
}

TEST(EtcHostsKCPTest, LocalhostAndHostnameLines) {
  constexpr const char* kPool = R"({"addressesFromPools":[{"apiGroup":"ipam.cluster.x-k8s.io","kind":"InClusterIPPool","name":"p"}]})";
  struct Case {
    std::string name;
    Builtin builtin;
    std::optional<std::string> network;
    std::optional<std::string> halvar;
    std::vector<std::string_view> appended;
  };
  // Two decisions make up a row. The localhost line is added for IPv6 and for dual stack of either
  // primary family. The hostname line also needs IPv6 to be primary or the sole family, and is
  // left out when halvarAPIServerHAProvider is true. Its form follows the pools: one pool gives
  // the cloud-init command, none or an empty list gives the eth0 command.
  const Case cases[] = {
      {"ipv4", kV4, kPrimary, std::nullopt, {}},
      {"no builtin.cluster", {.with_cluster = false}, kPrimary, std::nullopt, {}},
      {"dual without network variable", kDual, std::nullopt, std::nullopt, {kLocalhost}},
      {"dual, ipv4 primary", kDual, kNotPrimary, std::nullopt, {kLocalhost}},
      {"dual, ipv6 primary", kDual, kPrimary, std::nullopt, {kLocalhost, kHostnameDHCP}},
      {"ipv6", kV6, std::nullopt, std::nullopt, {kLocalhost, kHostnameDHCP}},
      {"ipv6, halvar false", kV6, std::nullopt, "false", {kLocalhost, kHostnameDHCP}},
      {"ipv6, halvar true", kV6, std::nullopt, "true", {kLocalhost}},
      {"ipv6, empty pool list", kV6, R"({"addressesFromPools":[]})", std::nullopt, {kLocalhost, kHostnameDHCP}},
      {"ipv6, one pool", kV6, kPool, std::nullopt, {kLocalhost, kHostnameIPAM}},
      {"dual, ipv6 primary, one pool", kDual,
       R"({"ipv6Primary":true,"addressesFromPools":[{"apiGroup":"g","kind":"k","name":"n"}]})", std::nullopt,
       {kLocalhost, kHostnameIPAM}},
  };
  for (const Case& c : cases) {
    VariableMap vars = Vars(c.builtin, c.network);
    if (c.halvar) vars["halvarAPIServerHAProvider"] = *c.halvar;
    // An existing command shows that the new lines are appended after it, localhost first and
    // hostname second.
    json::value doc = KcpDoc(R"({"preKubeadmCommands":["echo first"]})");
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    LogCapture log;
    ASSERT_TRUE(PatchEtcHostForIPV6ForKCPPreKubeadmCommand(Context{}, tpl, vars, kHolder)) << c.name;
    json::array expected = {"echo first"};
    for (auto line : c.appended) expected.emplace_back(line);
    EXPECT_EQ(KcpSpec(doc).at("preKubeadmCommands"), expected) << c.name;
    // The number of appended lines tells which messages to expect: one or two mean the localhost
    // message, exactly two also the hostname one.
    EXPECT_EQ(log.Has("[KubeadmControlPlane]Setting ipv6localhost PreKubeadmCommands"), !c.appended.empty()) << c.name;
    EXPECT_EQ(log.Has("[KubeadmControlPlane]Setting PreKubeadmCommands workaround in /etc/hosts for kubelet to pick "
                      "up correct ip"),
              c.appended.size() == 2)
        << c.name;
  }
}

TEST(EtcHostsKCPTest, Errors) {
  // The same document is used for both errors. It must be unchanged after the first one, or the
  // count of commands after the second would not hold.
  json::value doc = KcpDoc();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  EXPECT_EQ(ErrorText(PatchEtcHostForIPV6ForKCPPreKubeadmCommand(
                Context{}, tpl, Vars({.pods = kV4Pods, .services = kV6Services}, std::nullopt), kHolder)),
            "could not check if ipv6 is enabled: could not evaluate the ip family: pods and services IP family "
            "mismatch");
  EXPECT_EQ(doc, KcpDoc());

  // The localhost line is already appended when the second check fails.
  EXPECT_EQ(ErrorText(PatchEtcHostForIPV6ForKCPPreKubeadmCommand(Context{}, tpl, Vars(kDual, R"({"ipv6Primary":3})"),
                                                                 kHolder)),
            "could not check if ipv6 is enabled: could not load network variable: unmarshal network variable: json: "
            "cannot unmarshal number into Go struct field Network.ipv6Primary of type bool");
  // An error from this patch therefore does not imply an untouched document. Dual stack matters
  // for this case: with single-stack IPv6 the second check answers without reading the network
  // variable.
  EXPECT_EQ(KcpSpec(doc).at("preKubeadmCommands"), (json::array{kLocalhost}));
}

TEST(LocalhostWorkerTest, LinuxWorkersOfIPv6AndDualStack) {
  struct Case {
    std::string name;
    Builtin builtin;
    bool appended;
  };
  // A worker needs a Linux class and a cluster with IPv6. The last row sets no class, as for a
  // control plane, and gets nothing even though its pods are dual stack.
  const Case cases[] = {
      {"linux, ipv4", {.pods = kV4Pods, .md_class = "orlan-worker"}, false},
      {"linux, no cluster", {.with_cluster = false, .md_class = "orlan-worker"}, false},
      {"linux, ipv6", {.pods = kV6Pods, .md_class = "orlan-worker"}, true},
      {"linux, dual", {.pods = kDualPods, .services = kDualServices, .md_class = "orlan-worker"}, true},
      {"windows, dual", {.pods = kDualPods, .md_class = "orlan-worker-windows"}, false},
      {"control plane", {.pods = kDualPods}, false},
  };
  for (const Case& c : cases) {
    // Without the network variable: IPv4 primary, yet the localhost line is added.
    json::value doc = KctDoc();
    api::KubeadmConfigTemplate tpl(doc.as_object());
    LogCapture log;
    ASSERT_TRUE(PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand(Context{}, tpl, Vars(c.builtin, std::nullopt),
                                                                    kHolder))
        << c.name;
    // Comparing the whole document also shows that workers get no hostname line, not even with
    // single-stack IPv6, where the control plane does. The command is kLocalhost with its quotes
    // escaped for JSON.
    EXPECT_EQ(doc, KctDoc(c.appended ? R"({"preKubeadmCommands":["echo \"::1         localhost\" >> /etc/hosts"]})"
                                     : "{}"))
        << c.name;
    EXPECT_EQ(log.Has("[KubeadmConfig]Setting ipv6localhost PreKubeadmCommands"), c.appended) << c.name;
  }

  // A family mismatch is reported with this patch's own prefix, and the document stays as it was.
  json::value doc = KctDoc();
  api::KubeadmConfigTemplate tpl(doc.as_object());
  EXPECT_EQ(ErrorText(PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand(
                Context{}, tpl, Vars({.pods = kV4Pods, .services = kV6Services, .md_class = "orlan-worker"}, {}),
                kHolder)),
            "could not evaluate ip family and whether ipv6 is enabled: could not evaluate the ip family: pods and "
            "services IP family mismatch");
  EXPECT_EQ(doc, KctDoc());
}

}  // namespace
}  // namespace orlan::patches::network_test
// clang-format on
