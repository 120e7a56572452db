// The typed accessors: results, absence, error wrapping, the release-data
// look-up and the IP family computations.
#include <gtest/gtest.h>

#include <functional>

#include "helpers/variables.hpp"

namespace orlan::helpers {
namespace {

using api::v1alpha1::IPFamilyType;

// Success turns into "<ok>", so an accessor that unexpectedly succeeds shows up as a plain text
// mismatch, and a table can also ask for success by that word.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}
template <class T>
std::string ErrorText(const ResultRef<T>& r) {
  return r ? "<ok>" : r.error().message();
}

// A missing builtin variable, or one without a machineDeployment, answers false for both
// questions. A class that is present but not a string is an error instead, with the same text from
// both functions.
TEST(WorkerClassTest, RecognisesTheTwoWorkerClasses) {
  struct Case {
    std::string builtin;  // "" = no builtin variable
    bool is_linux;
    bool windows;
  };
  const Case cases[] = {
      {"", false, false},
      {R"({"controlPlane":{"version":"v1.30.1"}})", false, false},  // a control-plane template
      {R"({"machineDeployment":{"class":"orlan-worker"}})", true, false},
      {R"({"machineDeployment":{"class":"orlan-worker-windows"}})", false, true},
      {R"({"machineDeployment":{"class":"other"}})", false, false},
  };
  for (const Case& c : cases) {
    VariableMap vars;
    if (!c.builtin.empty()) vars["builtin"] = c.builtin;
    EXPECT_EQ(IsLinuxWorkerFromTemplateVariable(vars).value(), c.is_linux) << c.builtin;
    EXPECT_EQ(IsWindowsWorkerFromTemplateVariable(vars).value(), c.windows) << c.builtin;
  }
  const VariableMap bad = {{"builtin", R"({"machineDeployment":{"class":5}})"}};
  EXPECT_EQ(ErrorText(IsLinuxWorkerFromTemplateVariable(bad)),
            "could not get variable builtin.machineDeployment.class: invalid syntax");
  EXPECT_EQ(ErrorText(IsWindowsWorkerFromTemplateVariable(bad)),
            "could not get variable builtin.machineDeployment.class: invalid syntax");
}

TEST(BuiltinClusterTest, DecodesWithoutSanitize) {
  // The name holds a JSON-escaped quote and must decode to a"b. Stripping backslashes first, as
  // the \" quoting in PresentVariablesDecodeAfterSanitize requires for other variables, would end
  // the string early and break the document.
  const VariableMap vars = {{"builtin", R"({"cluster":{"name":"a\"b","namespace":"ns",
      "topology":{"version":"v1.30.1","class":"orlan"},"network":{"services":["10.96.0.0/12"]}}})"}};
  auto cluster = GetBuildInClusterFromTemplateVariables(vars);
  ASSERT_TRUE(cluster) << cluster.error().message();
  ASSERT_TRUE(cluster->has_value());
  EXPECT_EQ((*cluster)->name, "a\"b");
  EXPECT_EQ((*cluster)->topology->version, "v1.30.1");

  auto network = GetBuildInNetworkFromTemplateVariables(vars);
  // Two layers are checked here: the result says whether reading worked, and the optional inside
  // says whether the network is there.
  ASSERT_TRUE(network && network->has_value());
  EXPECT_EQ((*network)->services, (std::vector<std::string>{"10.96.0.0/12"}));

  // A cluster without a network is still a present cluster. Absence at either level gives an empty
  // optional, not an error.
  const VariableMap no_network = {{"builtin", R"({"cluster":{"name":"c"}})"}};
  EXPECT_TRUE(GetBuildInClusterFromTemplateVariables(no_network).value().has_value());
  EXPECT_FALSE(GetBuildInNetworkFromTemplateVariables(no_network).value().has_value());
  EXPECT_FALSE(GetBuildInClusterFromTemplateVariables({}).value().has_value());
  EXPECT_FALSE(GetBuildInNetworkFromTemplateVariables({}).value().has_value());
}

// The network accessor reads through the cluster accessor and puts its own prefix before whatever
// error comes back. A wrong member type therefore shows the cluster's "failed to unmarshal" text
// behind "could not load".
TEST(BuiltinClusterTest, NetworkAccessorWrapsEveryErrorTwice) {
  const VariableMap wrong_type = {{"builtin", R"({"cluster":{"name":5}})"}};
  EXPECT_EQ(ErrorText(GetBuildInClusterFromTemplateVariables(wrong_type)),
            "failed to unmarshal builtin.cluster variable: json: cannot unmarshal number into Go struct field "
            "ClusterBuiltins.name of type string");
  EXPECT_EQ(ErrorText(GetBuildInNetworkFromTemplateVariables(wrong_type)),
            "could not load builtin.cluster variable: failed to unmarshal builtin.cluster variable: json: cannot "
            "unmarshal number into Go struct field ClusterBuiltins.name of type string");

  // When builtin itself does not parse, the cluster accessor already starts with "could not load
  // builtin.cluster variable", so the network accessor's message repeats that phrase. Matching
  // just the start leaves the parser's own wording open.
  const VariableMap broken = {{"builtin", "{"}};
  EXPECT_TRUE(ErrorText(GetBuildInClusterFromTemplateVariables(broken))
                  .starts_with(R"(could not load builtin.cluster variable: cannot parse variable "builtin": {: )"));
  EXPECT_TRUE(ErrorText(GetBuildInNetworkFromTemplateVariables(broken))
                  .starts_with("could not load builtin.cluster variable: could not load builtin.cluster variable: "
                               "cannot parse variable"));
  // GetIPFamily passes the network accessor's error on unchanged.
  EXPECT_EQ(ErrorText(GetIPFamily(broken)), ErrorText(GetBuildInNetworkFromTemplateVariables(broken)));
}

// For the accessors down to GetIPFamily, a missing variable is a success with nothing in it: an
// empty optional, an empty list, or a settings struct with its fields unset. Callers can thus tell
// "not configured" from "configured wrongly".
TEST(AccessorTest, AbsentVariables) {
  const VariableMap none;
  EXPECT_EQ(GetNetworkFromTemplateVariables(none).value(), std::nullopt);
  EXPECT_TRUE(GetAddressesFromPools(none).value().empty());
  const DHCPSettings dhcp = GetDHCP(none).value();
  // Both members are optionals, so this asks whether either one is set, not whether it is true. An
  // explicit false would count as set.
  EXPECT_FALSE(dhcp.dhcp4 || dhcp.dhcp6);
  EXPECT_EQ(GetHALVARAPIServerHAProvider(none).value(), std::nullopt);
  EXPECT_FALSE(GetAdditionalImageRegistries(none).value().has_value());
  const ImageRepositorySettings repo = GetImageRepository(none).value();
  EXPECT_FALSE(repo.host || repo.tlsCertificateValidation || repo.hostSet);
  EXPECT_EQ(GetImageRepositoryHost(none).value(), std::nullopt);
  const TrustSettings trust = GetTrust(none).value();
  EXPECT_FALSE(trust.additionalTrustedCAs || trust.nonEmpty);
  EXPECT_FALSE(GetProxy(none).value().has_value());
  EXPECT_FALSE(GetSecurity(none).value().has_value());
  EXPECT_EQ(GetIPFamily(none).value(), std::nullopt);
  // Three accessors make absence an error without a cause.
  EXPECT_EQ(ErrorText(GetNetworkName(none)), "The Domara network name (`.domara.network`) is required");
  // A domara variable that exists but has no network member gives the same message as no variable
  // at all.
  EXPECT_EQ(ErrorText(GetNetworkName({{"domara", R"({"datacenter":"dc"})"}})),
            "The Domara network name (`.domara.network`) is required");
  EXPECT_EQ(GetNetworkName(none).error().cause(), nullptr);
  EXPECT_EQ(ErrorText(GetClusterVersionFromKCP(none)),
            "could not find builtin.controlPlane.version from templateVariables");
  // The second argument selects the worker's version, so the message names machineDeployment.
  // DOVAN_DATA is missing here too, yet the version is what gets reported, so the version is
  // resolved first.
  EXPECT_EQ(ErrorText(GetDOVANDataImageRepositoryHost(none, true)),
            "could not find builtin.machineDeployment.version from templateVariables");
}

TEST(AccessorTest, PresentVariablesDecodeAfterSanitize) {
  // The network and proxy texts contain literal backslashes before their quotes and are not valid
  // JSON until those are removed. The security and registry texts have plain quotes and must pass
  // through the same cleaning unharmed.
  const VariableMap vars = {
      {"network", R"({\"addressesFromPools\":[{\"apiGroup\":\"ipam\",\"kind\":\"Pool\",\"name\":\"p\"}],
                     \"dhcp4\":false})"},
      {"proxy", R"({\"httpProxy\":\"http://p:3128\",\"noProxy\":[\"localhost\"]})"},
      {"security", R"({"minimumTLSProtocol":"tls_1.2","imagePolicy":{"webhook":{"enabled":true}}})"},
      {"additionalImageRegistries", R"([{"host":"reg:5000","skipTlsVerify":true}])"},
      {"domara", R"({"network":"vm-net"})"},
      {"builtin", R"({"controlPlane":{"version":"v1.30.1+build.1"}})"},
  };
  auto pools = GetAddressesFromPools(vars).value();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].kind, "Pool");
  const DHCPSettings dhcp = GetDHCP(vars).value();
  // An explicit false has to stay distinct from a missing member: dhcp4 is set to false while
  // dhcp6, which the variable does not mention, stays empty.
  EXPECT_EQ(dhcp.dhcp4, std::optional<bool>(false));
  EXPECT_EQ(dhcp.dhcp6, std::nullopt);
  EXPECT_EQ(GetNetworkFromTemplateVariables(vars).value()->ipv6Primary, std::nullopt);
  EXPECT_EQ(GetProxy(vars).value()->httpProxy, "http://p:3128");
  EXPECT_EQ(GetSecurity(vars).value()->imagePolicy->webhook->enabled, std::optional<bool>(true));
  EXPECT_EQ(GetAdditionalImageRegistries(vars).value()->at(0).skipTlsVerify, std::optional<bool>(true));
  EXPECT_EQ(GetNetworkName(vars).value(), "vm-net");
  // Build metadata stays part of the version, which matters because the release data look-up uses
  // the exact text as its key.
  EXPECT_EQ(GetClusterVersionFromKCP(vars).value(), "v1.30.1+build.1");
  // A network without addressesFromPools reads as an empty list.
  EXPECT_TRUE(GetAddressesFromPools({{"network", R"({"ipv6Primary":true})"}}).value().empty());
}

// An empty host is kept as an empty string in the settings, but hostSet is false and
// GetImageRepositoryHost reports it as absent. The JSON value null decodes without an error and
// leaves the settings unset.
TEST(AccessorTest, ImageRepositoryHostIsSetOnlyWhenNotEmpty) {
  struct Case {
    std::string json;
    bool host_set;
    std::optional<std::string> host;
    std::optional<bool> tls;
  };
  const Case cases[] = {
      {R"({"host":"reg.example/lib","tlsCertificateValidation":false})", true, "reg.example/lib", false},
      {R"({"host":""})", false, "", std::nullopt},
      {R"({"tlsCertificateValidation":true})", false, std::nullopt, true},
      {"null", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const VariableMap vars = {{"imageRepository", c.json}};
    const ImageRepositorySettings repo = GetImageRepository(vars).value();
    EXPECT_EQ(repo.hostSet, c.host_set) << c.json;
    EXPECT_EQ(repo.host, c.host) << c.json;
    EXPECT_EQ(repo.tlsCertificateValidation, c.tls) << c.json;
    EXPECT_EQ(GetImageRepositoryHost(vars).value(), c.host_set ? c.host : std::nullopt) << c.json;
  }
}

TEST(AccessorTest, TrustIsNonEmptyOnlyWithEntries) {
  EXPECT_TRUE(GetTrust({{"trust", R"({"additionalTrustedCAs":[{"name":"ca","data":"PEM"}]})"}}).value().nonEmpty);
  // An empty list is present but not nonEmpty, while "{}" has no list at all. Code that wants to
  // know whether there are certificates to install must look at nonEmpty, not at whether the
  // optional is set.
  const TrustSettings empty = GetTrust({{"trust", R"({"additionalTrustedCAs":[]})"}}).value();
  EXPECT_TRUE(empty.additionalTrustedCAs.has_value());
  EXPECT_FALSE(empty.nonEmpty);
  EXPECT_FALSE(GetTrust({{"trust", "{}"}}).value().additionalTrustedCAs.has_value());
}

// Each accessor wraps resolution and decode failures with its own texts.
TEST(AccessorTest, ErrorWrapping) {
  struct Case {
    std::string name;
    VariableMap vars;
    // The accessors return different result types, so each row wraps its call in a lambda that
    // reduces the outcome to text. That lets one loop check them all.
    std::function<std::string(const VariableMap&)> call;
    std::string want;
  };
  // Three rows share this text. The pools and DHCP accessors do not return ipv6Primary, but they
  // decode the whole network variable, so a bad type in that member fails them as well.
  const std::string kStringIntoBool =
      "json: cannot unmarshal string into Go struct field Network.ipv6Primary of type bool";
  // The decode texts take two forms. A mismatch at the top of the variable says "Go value of
  // type", one inside it says "Go struct field" with a path. In the nested security row the path
  // starts with the innermost struct, WebhookSpec, and then lists the members from the top down to
  // clientKey.
  const Case cases[] = {
      {"network",
       {{"network", R"({"ipv6Primary":"yes"})"}},
       [](const VariableMap& v) { return ErrorText(GetNetworkFromTemplateVariables(v)); },
       "unmarshal network variable: " + kStringIntoBool},
      {"pools",
       {{"network", R"({"ipv6Primary":"yes"})"}},
       [](const VariableMap& v) { return ErrorText(GetAddressesFromPools(v)); },
       "unmarshal network variable: " + kStringIntoBool},
      {"dhcp",
       {{"network", R"({"ipv6Primary":"yes"})"}},
       [](const VariableMap& v) { return ErrorText(GetDHCP(v)); },
       "unmarshal network variable: " + kStringIntoBool},
      {"registries",
       {{"additionalImageRegistries", "{}"}},
       [](const VariableMap& v) { return ErrorText(GetAdditionalImageRegistries(v)); },
       "unmarshal additionalImageRegistries variable: json: cannot unmarshal object into Go value of type "
       "[]AdditionalImageRegistry"},
      {"imageRepository",
       {{"imageRepository", "[]"}},
       [](const VariableMap& v) { return ErrorText(GetImageRepository(v)); },
       "unmarshal imageRepository variable: json: cannot unmarshal array into Go value of type ImageRepository"},
      {"imageRepositoryHost",
       {{"imageRepository", "[]"}},
       [](const VariableMap& v) { return ErrorText(GetImageRepositoryHost(v)); },
       "could not load imageRepository variable: unmarshal imageRepository variable: json: cannot unmarshal array "
       "into Go value of type ImageRepository"},
      {"trust",
       {{"trust", R"({"additionalTrustedCAs":{}})"}},
       [](const VariableMap& v) { return ErrorText(GetTrust(v)); },
       "failed to unmarshal trust variable: json: cannot unmarshal object into Go struct field "
       "Trust.additionalTrustedCAs of type []AdditionalTrustedCA"},
      {"proxy",
       {{"proxy", R"({"systemWide":"yes"})"}},
       [](const VariableMap& v) { return ErrorText(GetProxy(v)); },
       "failed to unmarshal proxy variable: json: cannot unmarshal string into Go struct field Proxy.systemWide of "
       "type bool"},
      {"security",
       {{"security", R"({"imagePolicy":{"webhook":{"spec":{"clientKey":7}}}})"}},
       [](const VariableMap& v) { return ErrorText(GetSecurity(v)); },
       "unmarshal security variable: json: cannot unmarshal number into Go struct field "
       "WebhookSpec.imagePolicy.webhook.spec.clientKey of type string"},
      {"networkName decode",
       {{"domara", R"({"network":5})"}},
       [](const VariableMap& v) { return ErrorText(GetNetworkName(v)); },
       "failed to unmarshal network name from domara.network: json: cannot unmarshal number into Go value of type "
       "string"},
      {"version",
       {{"builtin", R"({"controlPlane":{"version":1.3}})"}},
       [](const VariableMap& v) { return ErrorText(GetClusterVersionFromKCP(v)); },
       "error when loading builtin.controlPlane.version templateVariables: invalid syntax"},
      {"halvar",
       {{"halvarAPIServerHAProvider", "true"}},
       [](const VariableMap& v) { return ErrorText(GetHALVARAPIServerHAProvider(v)); },
       "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(c.vars), c.want) << c.name;

  // Here the domara text breaks off and does not parse, so the error comes from finding the
  // variable. In the "networkName decode" row the member is found but is the number 5, and the
  // failure is reported as an unmarshal error instead.
  EXPECT_TRUE(ErrorText(GetNetworkName({{"domara", R"({"network":)"}}))
                  .starts_with(R"(could not get variable domara.network: cannot parse variable "domara": )"));
}

// The raw text is compared as it stands, with no JSON decoding and no trimming. So " true",
// although valid JSON for true, gives false, and so does the quoted word. Other content is not an
// error either.
TEST(AccessorTest, HalvarProviderIsTrueOnlyForTheRawWordTrue) {
  struct Case {
    std::string raw;
    bool want;
  };
  const Case cases[] = {{"true", true}, {"false", false}, {"null", false}, {R"("true")", false}, {" true", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetHALVARAPIServerHAProvider({{"halvarAPIServerHAProvider", c.raw}}).value(), c.want) << c.raw;
  }
}

// The port belongs to the address and is kept. Without a slash the whole input is returned, and
// empty input gives empty output.
TEST(AccessorTest, RegistryAddressIsTheHostBeforeTheFirstSlash) {
  EXPECT_EQ(GetRegistryAddressFromHost("reg.example:5000/lib/images"), "reg.example:5000");
  EXPECT_EQ(GetRegistryAddressFromHost("reg.example"), "reg.example");
  EXPECT_EQ(GetRegistryAddressFromHost(""), "");
}

// ---- Release data ----

class DovanDataTest : public testing::Test {
 protected:
  // Builtin versions for the control plane and the worker pool, and DOVAN_DATA.
  VariableMap Vars(std::string cp_version, std::string worker_version, std::optional<std::string> data) {
    // The versions are inserted as raw JSON, so callers supply the quotes themselves. This lets a
    // test pass 5 without quotes to produce a version of the wrong type.
    VariableMap vars = {{"builtin", R"({"controlPlane":{"version":)" + cp_version +
                                        R"(},"machineDeployment":{"version":)" + worker_version + "}}"}};
    // Without data the key is left out of the map, which is a different case from an empty
    // DOVAN_DATA text.
    if (data) vars["DOVAN_DATA"] = *data;
    return vars;
  }
  // The first two releases name different repositories, so a result shows which version was looked
  // up. The other three lack a usable one in different ways: no imageRepository member, an empty
  // one, and no kubernetesSpec at all.
  static constexpr std::string_view kData = R"({
      "v1.30.1":{"kubernetesSpec":{"imageRepository":"reg.example/cp","version":"v1.30.1"}},
      "v1.31.0":{"kubernetesSpec":{"imageRepository":"reg.example/worker"}},
      "v1.29.0":{"kubernetesSpec":{"version":"v1.29.0"}},
      "v1.28.0":{"kubernetesSpec":{"imageRepository":""}},
      "v1.27.0":{"labels":{"a":"b"}}})";
};

// Keeps three outcomes apart in one string. An empty repository returned as a value would read
// "found:", so it cannot pass for "absent".
std::string Outcome(const Result<std::optional<std::string>>& r) {
  if (!r) return "error:" + r.error().message();
  return r->has_value() ? "found:" + **r : "absent";
}

// The version must match a key character for character: "v1.30.1+build.2" and "1.30.1" both fail
// although "v1.30.1" is in the data. An unknown version is an error, while a known release without
// a usable repository is merely absent.
TEST_F(DovanDataTest, LooksUpTheExactVersionText) {
  struct Case {
    std::string cp;
    std::string worker;
    bool for_worker;
    std::string want;
  };
  const Case cases[] = {
      {R"("v1.30.1")", R"("v1.31.0")", false, "found:reg.example/cp"},
      {R"("v1.30.1")", R"("v1.31.0")", true, "found:reg.example/worker"},
      {R"("v1.29.0")", R"("v1.31.0")", false, "absent"},
      {R"("v1.28.0")", R"("v1.31.0")", false, "absent"},
      {R"("v1.27.0")", R"("v1.31.0")", false, "absent"},
      {R"("v1.30.1+build.2")", R"("v1.31.0")", false,
       "error:can not find dovan_data to fetch the version v1.30.1+build.2"},
      {R"("1.30.1")", R"("v1.31.0")", false, "error:can not find dovan_data to fetch the version 1.30.1"},
      {R"("v1.30.1")", "5", true,
       "error:error when loading builtin.machineDeployment.version templateVariables: invalid syntax"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(GetDOVANDataImageRepositoryHost(Vars(c.cp, c.worker, std::string(kData)), c.for_worker)), c.want)
        << c.cp << " " << c.worker << " " << c.for_worker;
  }
}

// Missing release data is not an error as long as the version can be read. Data with backslashes
// before its quotes decodes like the other variables, and a release entry that is a list instead
// of an object fails the decode.
TEST_F(DovanDataTest, AbsentOrUndecodableData) {
  EXPECT_EQ(Outcome(GetDOVANDataImageRepositoryHost(Vars(R"("v1.30.1")", R"("x")", std::nullopt), false)), "absent");
  EXPECT_EQ(
      Outcome(GetDOVANDataImageRepositoryHost(
          Vars(R"("v1.30.1")", R"("x")", R"({\"v1.30.1\":{\"kubernetesSpec\":{\"imageRepository\":\"r\"}}})"), false)),
      "found:r");
  EXPECT_EQ(Outcome(GetDOVANDataImageRepositoryHost(Vars(R"("v1.30.1")", R"("x")", R"({"v1.30.1":[]})"), false)),
            "error:unmarshal DOVAN_DATA variable: json: cannot unmarshal array into Go value of type DOVAN_DATA_Item");
}

// ---- IP family ----

std::string FamilyOutcome(const Result<std::optional<IPFamilyType>>& r) {
  if (!r) return "error:" + r.error().message();
  return r->has_value() ? std::string(api::v1alpha1::ToString(**r)) : "none";
}

TEST(IPFamilyTest, ForCIDRStrings) {
  struct Case {
    std::vector<std::string> cidrs;
    std::string want;
  };
  const Case cases[] = {
      {{}, "none"},
      {{"10.0.0.0/8"}, "IPv4"},
      {{"10.0.0.0/8", "192.168.0.0/16"}, "IPv4"},
      {{"fd00::/64"}, "IPv6"},
      {{"10.0.0.0/8", "fd00::/64"}, "DualStack"},
      {{"fd00::/64", "10.0.0.0/8"}, "DualStack"},
      {{"::ffff:10.0.0.0/104"}, "IPv4"},
      {{"::ffff:10.0.0.0/104", "10.1.0.0/16"}, "IPv4"},
      {{"10.0.0.0/8", "fd00::/64", "10.1.0.0/16"}, "error:too many CIDRs specified"},
      {{"10.0.0.0"}, "error:could not parse CIDR: invalid CIDR address: 10.0.0.0"},
      {{"10.0.0.0/33"}, "error:could not parse CIDR: invalid CIDR address: 10.0.0.0/33"},
      {{"fd00::/129"}, "error:could not parse CIDR: invalid CIDR address: fd00::/129"},
      {{"10.0.0.0/+8"}, "error:could not parse CIDR: invalid CIDR address: 10.0.0.0/+8"},
      {{"10.0.0.0/8", "300.0.0.0/8"}, "error:could not parse CIDR: invalid CIDR address: 300.0.0.0/8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FamilyOutcome(IpFamilyForCIDRStrings(c.cidrs)), c.want) << testing::PrintToString(c.cidrs);
  }
}

// With neither pods nor services the family defaults to IPv4, and with one side empty the other
// decides. The comparison is not symmetric: dual-stack pods with IPv4 services give DualStack, but
// IPv4 pods with dual-stack services are a mismatch. The last row shows that entries are counted
// before they are parsed, because "a/1" would otherwise fail first.
TEST(IPFamilyTest, FromClusterNetwork) {
  const std::vector<std::string> v4 = {"10.0.0.0/8"};
  const std::vector<std::string> v6 = {"fd00::/64"};
  const std::vector<std::string> dual = {"10.0.0.0/8", "fd00::/64"};
  struct Case {
    std::vector<std::string> pods;
    std::vector<std::string> services;
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, "IPv4"},
      {v4, {}, "IPv4"},
      {v6, {}, "IPv6"},
      {{}, v6, "IPv6"},
      {{}, dual, "DualStack"},
      {v4, v4, "IPv4"},
      {dual, v4, "DualStack"},
      {dual, dual, "DualStack"},
      {v4, dual, "error:pods and services IP family mismatch"},
      {v4, v6, "error:pods and services IP family mismatch"},
      {{"bad"}, v4, "error:could not parse CIDR: invalid CIDR address: bad"},
      {v4, {"a/1", "b/2", "c/3"}, "error:too many CIDRs specified"},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow the declaration order of the struct, so services comes
    // before pods here although the table lists pods first.
    api::v1alpha1::ClusterNetworkBuiltins network{.services = c.services, .pods = c.pods};
    EXPECT_EQ(FamilyOutcome(GetIPFamilyFromBuiltinClusterNetwork(network)), c.want)
        << testing::PrintToString(c.pods) << " " << testing::PrintToString(c.services);
  }
}

// A cluster without a network gives no family. Once a network object exists, even one with neither
// pods nor services, the IPv4 default applies.
TEST(IPFamilyTest, FromTheBuiltinVariable) {
  EXPECT_EQ(FamilyOutcome(GetIPFamily({{"builtin", R"({"cluster":{"name":"c"}})"}})), "none");
  EXPECT_EQ(FamilyOutcome(GetIPFamily({{"builtin", R"({"cluster":{"network":{"serviceDomain":"x"}}})"}})), "IPv4");
  EXPECT_EQ(FamilyOutcome(GetIPFamily(
                {{"builtin", R"({"cluster":{"network":{"pods":["fd00::/64"],"services":["fd01::/108"]}}})"}})),
            "IPv6");
}

}  // namespace
}  // namespace orlan::helpers
