// API server arguments, local endpoint, start-up timeout and certificate names.
#include "patches/apiserver/apiserver.hpp"

#include "support/fixture.hpp"

namespace orlan::patches::apiserver {
namespace {

using testing::PatchTest;

// Where the argument map sits in the template. The table test compares the whole object found
// there, so an argument too many fails a case just as a missing or wrong one does.
constexpr std::string_view kArgs = "/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/extraArgs";

class APIServerExtraArgsTest : public PatchTest {};

// Runs the patch once per row on a fresh template and compares the complete argument map. A key
// the user gave is kept and a missing one gets its default, except cloud-provider, which is taken
// out from v1.33.0 on even when the user set it.
TEST_F(APIServerExtraArgsTest, FillsDefaultsThatTheVariableLeavesOut) {
  struct Case {
    std::string name;
    VariableMap vars;
    std::string want;  // extraArgs after the patch
  };
  // The fixture's builtin stands for a cluster before v1.33.0: the rows that use it expect
  // cloud-provider to be filled in or, when the user gave one, kept.
  const std::string v132 = std::string(testing::kControlPlaneBuiltin);
  const std::string v133 = R"({"controlPlane":{"version":"v1.33.0"}})";
  // What a row leaves out matters as much as what it sets. Without security no tls-min-version is
  // added, and without tlsCipherSuites no cipher key, whereas an empty string there does write an
  // empty one. Version 1.40.0 is a higher number than 1.33.0, yet without its v it still gets
  // cloud-provider. The text of the last row is not JSON until each \" in it has become a plain
  // quote.
  const Case cases[] = {
      {"defaults before v1.33",
       {{"apiServerExtraArgs", "{}"}, {"builtin", v132}, {"tlsCipherSuites", R"("TLS_A,TLS_B")"}, {"security", "{}"}},
       R"({"cloud-provider":"external","profiling":"false","tls-cipher-suites":"TLS_A,TLS_B","tls-min-version":"VersionTLS13"})"},
      {"v1.33.0 drops cloud-provider, also a user-given one",
       {{"apiServerExtraArgs", R"({"cloud-provider":"aws"})"}, {"builtin", v133}},
       R"({"profiling":"false"})"},
      {"v1.33.0-rc.1 is before v1.33.0",
       {{"apiServerExtraArgs", "{}"}, {"builtin", R"({"controlPlane":{"version":"v1.33.0-rc.1"}})"}},
       R"({"cloud-provider":"external","profiling":"false"})"},
      {"a version without v counts as old",
       {{"apiServerExtraArgs", "{}"}, {"builtin", R"({"controlPlane":{"version":"1.40.0"}})"}},
       R"({"cloud-provider":"external","profiling":"false"})"},
      {"tls_1.2 and user-given arguments win",
       {{"apiServerExtraArgs", R"({"profiling":"true","tls-cipher-suites":"MINE","cloud-provider":"gce"})"},
        {"builtin", v132},
        {"tlsCipherSuites", R"("TLS_A")"},
        {"security", R"({"minimumTLSProtocol":"tls_1.2"})"}},
       R"({"cloud-provider":"gce","profiling":"true","tls-cipher-suites":"MINE","tls-min-version":"VersionTLS12"})"},
      {"a user-given tls-min-version stays",
       {{"apiServerExtraArgs", R"({"tls-min-version":"VersionTLS11"})"},
        {"builtin", v133},
        {"security", R"({"minimumTLSProtocol":"tls_1.2"})"}},
       R"({"profiling":"false","tls-min-version":"VersionTLS11"})"},
      {"an empty tlsCipherSuites is set as it is; other protocols give TLS 1.3",
       {{"apiServerExtraArgs", "{}"},
        {"builtin", v133},
        {"tlsCipherSuites", R"("")"},
        {"security", R"({"minimumTLSProtocol":"tls_1.1"})"}},
       R"({"profiling":"false","tls-cipher-suites":"","tls-min-version":"VersionTLS13"})"},
      {"escaped quotes are cleaned before decoding",
       {{"apiServerExtraArgs", R"({\"v\":\"2\"})"}, {"builtin", v133}},
       R"({"profiling":"false","v":"2"})"},
  };
  for (const Case& c : cases) {
    // The patch writes into the loaded document, so it is loaded anew for each row before the
    // template is taken from it; otherwise arguments written for one row could show up in the
    // next.
    Load(testing::kKcpTemplate);
    vars_ = c.vars;
    auto tpl = Kcp();
    ASSERT_EQ(Text(PatchAPIServerExtraArgs(ctx_, tpl, vars_, holder_)), "<ok>") << c.name;
    EXPECT_EQ(At(kArgs), J(c.want)) << c.name;
  }
  // This line comes from the last row. It shows the user's own map after the clean-up and before
  // the defaults: v is in it, the profiling entry that ends up in the template is not.
  EXPECT_NE(log_.find(R"("Setting apiServerExtraArgs map[v:2]")"), std::string::npos) << log_;
}

// All the other inputs are present here, so the test shows that apiServerExtraArgs alone switches
// the patch on: without it neither the version nor the TLS settings add anything.
TEST_F(APIServerExtraArgsTest, AbsentVariableLeavesTheArgumentsAlone) {
  vars_ = {{"builtin", std::string(testing::kControlPlaneBuiltin)}, {"security", "{}"}, {"tlsCipherSuites", R"("X")"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchAPIServerExtraArgs(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
}

// The last two rows have good arguments and a good version and fail on a TLS variable. Even then
// the template must stay as it was, so no default may be written before all the variables have
// been read. A version of the wrong type gives the same message as a missing one.
TEST_F(APIServerExtraArgsTest, ErrorsLeaveTheTemplateUnchanged) {
  const std::string v132 = std::string(testing::kControlPlaneBuiltin);
  const std::pair<VariableMap, std::string> cases[] = {
      {{{"apiServerExtraArgs", "{}"}}, "could not load controlPlane version variable"},
      {{{"apiServerExtraArgs", "{}"}, {"builtin", R"({"controlPlane":{"version":5}})"}},
       "could not load controlPlane version variable"},
      {{{"apiServerExtraArgs", "[1]"}, {"builtin", v132}},
       "unmarshal apiServerExtraArgs variable: json: cannot unmarshal array into Go value of type map[string]string"},
      {{{"apiServerExtraArgs", "{}"}, {"builtin", v132}, {"tlsCipherSuites", "7"}},
       "could not load tlsCipherSuites variable: invalid syntax"},
      {{{"apiServerExtraArgs", "{}"}, {"builtin", v132}, {"security", R"("strict")"}},
       "could not set tls min version: unmarshal security variable: json: cannot unmarshal string into Go value of "
       "type Security"},
  };
  for (const auto& [vars, want] : cases) {
    Load(testing::kKcpTemplate);
    vars_ = vars;
    auto tpl = Kcp();
    EXPECT_EQ(Text(PatchAPIServerExtraArgs(ctx_, tpl, vars_, holder_)), want);
    EXPECT_TRUE(Unchanged()) << want;
  }
}

// One map is passed through the calls in turn, so their order is part of the test. No security
// leaves it empty, an empty security object fills in TLS 1.3, and the later tls_1.2 changes
// nothing because the key is already there.
TEST(SetTLSMinVersionTest, OnlyFillsAMissingKeyWhenSecurityIsPresent) {
  api::StringMap args;
  ASSERT_TRUE(setTLSMinVersion(args, {}));
  EXPECT_TRUE(args.empty());
  ASSERT_TRUE(setTLSMinVersion(args, {{"security", "{}"}}));
  EXPECT_EQ(args["tls-min-version"], "VersionTLS13");
  ASSERT_TRUE(setTLSMinVersion(args, {{"security", R"({"minimumTLSProtocol":"tls_1.2"})"}}));
  EXPECT_EQ(args["tls-min-version"], "VersionTLS13");
  // Emptied so that the key is missing again when the broken security text is passed.
  args.clear();
  // A result of 0 from rfind with position 0 means the message starts with this prefix. The
  // parser's own words after it are left open.
  EXPECT_EQ(setTLSMinVersion(args, {{"security", "{"}}).error().message().rfind("unmarshal security variable: ", 0),
            0u);
}

class EndpointConfigurationTest : public PatchTest {};

// kubeadm uses the init configuration for the first control plane node and the join configuration
// for the ones added later. The endpoint has to be the same in both, or the nodes would listen
// differently depending on how they came up.
constexpr std::string_view kInitEndpoint = "/spec/template/spec/kubeadmConfigSpec/initConfiguration/localAPIEndpoint";
constexpr std::string_view kJoinEndpoint =
    "/spec/template/spec/kubeadmConfigSpec/joinConfiguration/controlPlane/localAPIEndpoint";

// Both arguments are JSON array texts and are pasted in unquoted, so the caller supplies brackets
// and quotes. Passing [] twice gives {"cluster":{"network":{"pods":[],"services":[]}}}.
std::string ClusterNetwork(std::string_view pods, std::string_view services) {
  return std::string(R"({"cluster":{"network":{"pods":)") + std::string(pods) + R"(,"services":)" +
         std::string(services) + "}}}";
}

TEST_F(EndpointConfigurationTest, SetsPortAndWildcardAddressOfThePrimaryFamily) {
  const std::string v4 = ClusterNetwork(R"(["192.168.0.0/16"])", R"(["10.96.0.0/12"])");
  const std::string v6 = ClusterNetwork(R"(["fd00::/48"])", R"(["fd01::/108"])");
  const std::string dual = ClusterNetwork(R"(["192.168.0.0/16","fd00::/48"])", R"(["10.96.0.0/12"])");
  struct Case {
    VariableMap vars;
    std::string want;  // the endpoint written into both configurations; "" = template unchanged
  };
  // The first five rows write nothing: the port is missing, zero, negative or null, or the HA
  // provider is switched on. The port in the last row is read as 64 bits and then cut to its low
  // 32: 4294973739 - 4294967296 = 6443.
  const Case cases[] = {
      {{}, ""},
      {{{"apiServerPort", "0"}}, ""},
      {{{"apiServerPort", "-6443"}}, ""},
      {{{"apiServerPort", "null"}}, ""},
      {{{"apiServerPort", "6443"}, {"halvarAPIServerHAProvider", "true"}}, ""},
      {{{"apiServerPort", "6443"}}, R"({"bindPort":6443,"advertiseAddress":"0.0.0.0"})"},
      {{{"apiServerPort", "6443"}, {"halvarAPIServerHAProvider", "false"}, {"builtin", v4}},
       R"({"bindPort":6443,"advertiseAddress":"0.0.0.0"})"},
      {{{"apiServerPort", "8443"}, {"builtin", v6}}, R"({"bindPort":8443,"advertiseAddress":"::"})"},
      {{{"apiServerPort", "6443"}, {"builtin", dual}, {"network", R"({"ipv6Primary":true})"}},
       R"({"bindPort":6443,"advertiseAddress":"::"})"},
      {{{"apiServerPort", "6443"}, {"builtin", dual}, {"network", R"({"ipv6Primary":false})"}},
       R"({"bindPort":6443,"advertiseAddress":"0.0.0.0"})"},
      {{{"apiServerPort", "6443"}, {"builtin", dual}}, R"({"bindPort":6443,"advertiseAddress":"0.0.0.0"})"},
      // IPv6-primary only matters for dual-stack clusters.
      {{{"apiServerPort", "6443"}, {"builtin", v4}, {"network", R"({"ipv6Primary":true})"}},
       R"({"bindPort":6443,"advertiseAddress":"0.0.0.0"})"},
      // The field holds 32 bits.
      {{{"apiServerPort", "4294973739"}}, R"({"bindPort":6443,"advertiseAddress":"0.0.0.0"})"},
  };
  for (const Case& c : cases) {
    Load(testing::kKcpTemplate);
    vars_ = c.vars;
    auto tpl = Kcp();
    ASSERT_TRUE(PatchAPIServerEndpointConfiguration(ctx_, tpl, vars_, holder_)) << c.want;
    // An empty want can't be read as JSON, so these rows are checked for an untouched template and
    // leave the loop body here.
    if (c.want.empty()) {
      EXPECT_TRUE(Unchanged()) << json::serialize(doc_);
      continue;
    }
    EXPECT_EQ(At(kInitEndpoint), J(c.want));
    EXPECT_EQ(At(kJoinEndpoint), J(c.want));
    ExpectPatchApplies();
  }
}

TEST_F(EndpointConfigurationTest, LogsTheAddressItWrites) {
  // An empty service list is no mismatch: the pods alone make this cluster IPv6.
  vars_ = {{"apiServerPort", "6443"}, {"builtin", ClusterNetwork(R"(["fd00::/48"])", "[]")}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchAPIServerEndpointConfiguration(ctx_, tpl, vars_, holder_));
  EXPECT_NE(
      log_.find(
          R"("Setting kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.InitConfiguration.LocalAPIEndpoint.AdvertiseAddress to ::")"),
      std::string::npos)
      << log_;
  EXPECT_NE(
      log_.find(
          R"("Setting kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.JoinConfiguration.ControlPlane.LocalAPIEndpoint.AdvertiseAddress to ::")"),
      std::string::npos);
  EXPECT_NE(
      log_.find(
          R"("Setting kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.InitConfiguration.LocalAPIEndpoint.BindPort to 6443")"),
      std::string::npos);
  // The value must be a bare address; a prefix length after it would make it a range, which can't
  // be bound to.
  EXPECT_EQ(log_.find("::/0"), std::string::npos);
}

TEST_F(EndpointConfigurationTest, Errors) {
  // A port in quotes is refused and not converted. The third row mixes IPv4 pods with IPv6
  // services. The fourth has dual-stack pods, so the network variable is needed to pick the
  // primary family and its wrong type comes to light.
  const std::pair<VariableMap, std::string> cases[] = {
      {{{"apiServerPort", R"("6443")"}},
       "failed to unmarshal apiServerPort variable: json: cannot unmarshal string into Go value of type int64"},
      {{{"apiServerPort", "6443"}, {"halvarAPIServerHAProvider", R"("yes")"}},
       "failed to unmarshal halvarAPIServerHAProvider variable: json: cannot unmarshal string into Go value of type "
       "bool"},
      {{{"apiServerPort", "6443"}, {"builtin", ClusterNetwork(R"(["10.0.0.0/8"])", R"(["fd00::/108"])")}},
       "could not evaluate the ip family: pods and services IP family mismatch"},
      {{{"apiServerPort", "6443"},
        {"builtin", ClusterNetwork(R"(["10.0.0.0/8","fd00::/48"])", "[]")},
        {"network", R"({"ipv6Primary":"yes"})"}},
       "unmarshal network variable: json: cannot unmarshal string into Go struct field Network.ipv6Primary of type "
       "bool"},
  };
  // The check after the loop reads the document left behind by the last row, so a row added at the
  // end changes what it looks at.
  for (const auto& [vars, want] : cases) {
    Load(testing::kKcpTemplate);
    vars_ = vars;
    auto tpl = Kcp();
    EXPECT_EQ(Text(PatchAPIServerEndpointConfiguration(ctx_, tpl, vars_, holder_)), want);
  }
  // The ports and the IPv4 address are written before the family is known.
  EXPECT_EQ(At(kInitEndpoint), J(R"({"bindPort":6443,"advertiseAddress":"0.0.0.0"})"));
}

class EndpointTimeoutTest : public PatchTest {};

// The text is parsed and written out again in Go's duration format, which carries seconds over
// into minutes and spells out zero units below the largest: 90s is 60 + 30 and becomes 1m30s, and
// 1h30m becomes 1h30m0s.
TEST_F(EndpointTimeoutTest, WritesTheCanonicalDuration) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("8m0s")", "8m0s"}, {R"("1h30m")", "1h30m0s"}, {R"("90s")", "1m30s"}, {R"("1.5s")", "1.5s"}};
  for (const auto& [value, want] : cases) {
    Load(testing::kKcpTemplate);
    vars_ = {{"apiServerEndpointTimeout", value}};
    auto tpl = Kcp();
    ASSERT_TRUE(PatchAPIServerEndPointTimeout(ctx_, tpl, vars_, holder_));
    EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/timeoutForControlPlane"),
              json::value(want));
  }
  // This line was logged by the second of four rows, so log_ keeps what earlier rows wrote even
  // though the template is loaded again.
  EXPECT_NE(log_.find(R"("Setting apiServerEndpointTimeout 1h30m0s")"), std::string::npos);
}

// The calls share one template, so the last check covers both failures. The value can fail at two
// stages: 480 is a number where a JSON string is needed, while "8 minutes" is a string but no
// duration. The unit in that message starts with the space because all that follows the digits is
// taken as the unit.
TEST_F(EndpointTimeoutTest, AbsentOrInvalid) {
  auto tpl = Kcp();
  ASSERT_TRUE(PatchAPIServerEndPointTimeout(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
  vars_ = {{"apiServerEndpointTimeout", R"("8 minutes")"}};
  EXPECT_EQ(
      Text(PatchAPIServerEndPointTimeout(ctx_, tpl, vars_, holder_)),
      R"(could not parse apiServerEndpointTimeout variable: time: unknown unit " minutes" in duration "8 minutes")");
  vars_ = {{"apiServerEndpointTimeout", "480"}};
  EXPECT_EQ(Text(PatchAPIServerEndPointTimeout(ctx_, tpl, vars_, holder_)),
            "could not load apiServerEndpointTimeout variable: invalid syntax");
  EXPECT_TRUE(Unchanged());
}

class AdditionalFQDNTest : public PatchTest {};

// Starts from a template that already has a name, to show that the list is replaced and not added
// to. The three calls work on the same template in turn, each on what the one before left.
TEST_F(AdditionalFQDNTest, ReplacesTheCertificateNames) {
  constexpr std::string_view kSANs = "/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/certSANs";
  Load(
      R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"certSANs":["old"]}}}}}}})");
  vars_ = {{"additionalFQDN", R"(["api.example.com","10.0.0.1"])"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchAPIServerAdditonalFQDN(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At(kSANs), J(R"(["api.example.com","10.0.0.1"])"));
  EXPECT_NE(log_.find(R"("Setting certSANs to [api.example.com,10.0.0.1]")"), std::string::npos);

  vars_ = {{"additionalFQDN", "[]"}};
  ASSERT_TRUE(PatchAPIServerAdditonalFQDN(ctx_, tpl, vars_, holder_));
  // An empty list removes the key altogether, and with it the two names written above.
  EXPECT_FALSE(Has(kSANs));
  ExpectPatchApplies();

  // Decoded as sent: an escaped quote is part of the name.
  vars_ = {{"additionalFQDN", R"(["a\"b"])"}};
  // Unlike the API server arguments, this list is not cleaned first. Turning \" into a plain quote
  // would leave ["a"b"], which is no JSON; decoded as it stands, it is the one name a"b.
  ASSERT_TRUE(PatchAPIServerAdditonalFQDN(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At(kSANs), J(R"(["a\"b"])"));
}

// A single name still has to be given as a list: a bare string is refused, not wrapped.
TEST_F(AdditionalFQDNTest, AbsentOrInvalid) {
  auto tpl = Kcp();
  ASSERT_TRUE(PatchAPIServerAdditonalFQDN(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
  vars_ = {{"additionalFQDN", R"("api.example.com")"}};
  EXPECT_EQ(Text(PatchAPIServerAdditonalFQDN(ctx_, tpl, vars_, holder_)),
            "unmarshal additionalFQDN variable: json: cannot unmarshal string into Go value of type []string");
  EXPECT_TRUE(Unchanged());
}

}  // namespace
}  // namespace orlan::patches::apiserver
