// Kubelet arguments of control-plane and worker nodes.
#include "patches/kubelet/kubelet.hpp"

#include "support/fixture.hpp"

namespace orlan::patches::kubelet {
namespace {

using testing::PatchTest;

// Checks how kubelet arguments are computed from cluster variables and written into the
// control-plane and worker templates. The first two tests call the helpers with plain values. The
// fixture tests fill vars_, take a typed view of the loaded document with Kcp() or Worker(), run a
// patch and read the result back with At() at one of these JSON pointers. ctx_, holder_ and log_
// come from the shared fixture. A test that loads its own document does so before it takes the
// view.
constexpr std::string_view kInitArgs =
    "/spec/template/spec/kubeadmConfigSpec/initConfiguration/nodeRegistration/kubeletExtraArgs";
constexpr std::string_view kJoinArgs =
    "/spec/template/spec/kubeadmConfigSpec/joinConfiguration/nodeRegistration/kubeletExtraArgs";
constexpr std::string_view kWorkerArgs = "/spec/template/spec/joinConfiguration/nodeRegistration/kubeletExtraArgs";

// Defaults go in under keys that args lacks. The comparison covers the whole map, so an unexpected
// key fails a row just as a missing one does.
TEST(PrepareControlPlaneKubeletExtraArgsTest, FillsMissingDefaults) {
  struct Case {
    std::string name;
    api::StringMap args;
    std::string cipher_suites;
    std::string security;  // JSON
    api::StringMap want;
  };
  // The TLS protocol in security has two effects. It sets tls-min-version: tls_1.2 gives
  // VersionTLS12, no protocol gives VersionTLS13. It also decides whether the idle timeout is
  // passed on: the second row drops 4h0m0s, the third keeps it. eventQPS needs no protocol, and 0
  // counts as a set value, so it yields "0".
  const Case cases[] = {
      {"no security",
       {},
       "",
       "{}",
       {{"tls-cipher-suites", ""},
        {"cloud-provider", "external"},
        {"make-iptables-util-chains", "true"},
        {"tls-min-version", "VersionTLS13"}}},
      {"kubelet options without a TLS protocol: only event-qps",
       {},
       "S",
       R"({"kubeletOptions":{"streamConnectionIdleTimeout":"4h0m0s","eventQPS":50}})",
       {{"tls-cipher-suites", "S"},
        {"cloud-provider", "external"},
        {"make-iptables-util-chains", "true"},
        {"tls-min-version", "VersionTLS13"},
        {"event-qps", "50"}}},
      {"with a TLS protocol both kubelet options",
       {},
       "S",
       R"({"minimumTLSProtocol":"tls_1.3","kubeletOptions":{"streamConnectionIdleTimeout":"4h0m0s","eventQPS":0}})",
       {{"tls-cipher-suites", "S"},
        {"cloud-provider", "external"},
        {"make-iptables-util-chains", "true"},
        {"tls-min-version", "VersionTLS13"},
        {"streaming-connection-idle-timeout", "4h0m0s"},
        {"event-qps", "0"}}},
      {"given arguments win",
       {{"cloud-provider", "aws"}, {"tls-min-version", "VersionTLS11"}, {"event-qps", "5"}},
       "S",
       R"({"minimumTLSProtocol":"tls_1.2","kubeletOptions":{"eventQPS":50}})",
       {{"tls-cipher-suites", "S"},
        {"cloud-provider", "aws"},
        {"make-iptables-util-chains", "true"},
        {"tls-min-version", "VersionTLS11"},
        {"event-qps", "5"}}},
      {"tls_1.2",
       {},
       "S",
       R"({"minimumTLSProtocol":"tls_1.2"})",
       {{"tls-cipher-suites", "S"},
        {"cloud-provider", "external"},
        {"make-iptables-util-chains", "true"},
        {"tls-min-version", "VersionTLS12"}}},
  };
  for (const Case& c : cases) {
    // The helper edits its map in place, so the const row is copied first.
    api::StringMap args = c.args;
    PrepareControlPlaneKubeletExtraArgs(args, c.cipher_suites, *api::DecodeJson<api::v1alpha1::Security>(c.security));
    EXPECT_EQ(args, c.want) << c.name;
  }
}

TEST(ShouldStripPodInfraContainerImageTest, FromV135On) {
  // The leading v is required: "1.35.0" gives false. Missing parts are accepted, so "v2" passes,
  // but a part that is no number is not, as in "v1.35.x". The minor version compares as a number,
  // since 100 would sort before 35 as text. A pre-release of 1.35.0 already counts, although
  // semantic versioning orders it before the release.
  const std::pair<const char*, bool> cases[] = {
      {"v1.35.0", true}, {"v1.35.0+vmware.1", true}, {"v1.35.0-rc.1", true}, {"v1.36.2", true},
      {"v2", true},      {"v1.34.9", false},         {"v1.34", false},       {"1.35.0", false},
      {"", false},       {"v1.35.x", false},         {"v1.100.0", true},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(shouldStripPodInfraContainerImage(version), want) << version;
}

class ComputeKubeletArgsTest : public PatchTest {};

TEST_F(ComputeKubeletArgsTest, AbsentVariableGivesNoDefaults) {
  // Cipher suites and security are both set here, so the empty result shows that they add nothing
  // while controlPlaneKubeletExtraArgs itself is absent. An empty object "{}" is a different case
  // and does get the defaults.
  vars_ = {{"tlsCipherSuites", R"("S")"}, {"security", "{}"}};
  auto args = ComputeControlPlaneKubeletExtraArgs(ctx_, vars_);
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->empty());
  EXPECT_NE(log_.find("[ComputeControlPlaneKubeletExtraArgs] not found variable controlPlaneKubeletExtraArgs so "
                      "return empty ControlPlaneKubeletExtraArgs"),
            std::string::npos);
}

TEST_F(ComputeKubeletArgsTest, Errors) {
  // The rows cover a wrong JSON type in each of the three variables, then blanks in argument names
  // and values. With "110 --v=9" kubelet would see a second flag, --v=9, that passed as part of
  // max-pods. The last row shows that the cipher suites go through the same check and that the
  // message then blames tlsCipherSuites. The security row sets no cipher suites and still gets as
  // far as security, so their absence is no error.
  const std::pair<VariableMap, std::string> cases[] = {
      {{{"controlPlaneKubeletExtraArgs", "[1]"}},
       "[ComputeControlPlaneKubeletExtraArgs] unmarshal controlPlaneKubeletExtraArgsVariable.Raw error, raw :[1]: "
       "json: cannot unmarshal array into Go value of type map[string]string"},
      {{{"controlPlaneKubeletExtraArgs", "{}"}, {"tlsCipherSuites", "1"}},
       "could not ComputeControlPlaneKubeletExtraArgs because enable get variable tlsCipherSuites: invalid syntax"},
      {{{"controlPlaneKubeletExtraArgs", "{}"}, {"security", R"({"minimumTLSProtocol":1})"}},
       R"(could not ComputeControlPlaneKubeletExtraArgs because unable unmarshal variable security raw: {"minimumTLSProtocol":1}: json: cannot unmarshal number into Go struct field Security.minimumTLSProtocol of type string)"},
      // kubeadm's one line of kubelet flags is split at blanks.
      {{{"controlPlaneKubeletExtraArgs", R"({"max-pods":"110 --v=9"})"}},
       "invalid controlPlaneKubeletExtraArgs variable: the value of kubelet argument max-pods holds a blank or a "
       "control character, which would split kubelet's command line"},
      {{{"controlPlaneKubeletExtraArgs", R"({"node ip":"1"})"}},
       "invalid controlPlaneKubeletExtraArgs variable: a kubelet argument name holds a blank or a control character, "
       "which would split kubelet's command line"},
      {{{"controlPlaneKubeletExtraArgs", "{}"}, {"tlsCipherSuites", R"("A, B")"}},
       "invalid tlsCipherSuites variable: the value of kubelet argument tls-cipher-suites holds a blank or a control "
       "character, which would split kubelet's command line"},
  };
  for (const auto& [vars, want] : cases) {
    vars_ = vars;
    auto args = ComputeControlPlaneKubeletExtraArgs(ctx_, vars_);
    // Stops the test on an unexpected success, because the next line may read error() only from a
    // failed result.
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().message(), want);
  }
}

TEST_F(ComputeKubeletArgsTest, TheWebhookClientKeyNeverReachesTheErrorOrTheLog) {
  // The decode has to fail for this test to mean anything, since the error text quotes the raw
  // security variable. allowTTL holds a string to bring that about, while the key beside it must
  // not be quoted along.
  vars_ = {{"controlPlaneKubeletExtraArgs", "{}"},
           {"security",
            R"({"imagePolicy":{"webhook":{"enabled":true,"spec":{"clientKey":"LS0tS0VZLS0t","allowTTL":"x"}}}})"}};
  auto tpl = Kcp();
  auto s = PatchControlPlaneKubeletExtraArgsInitConfig(ctx_, tpl, vars_, holder_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().find("LS0tS0VZLS0t"), std::string::npos) << s.error().message();
  EXPECT_NE(s.error().message().find("unable unmarshal variable security raw: "), std::string::npos);
  // The field name is still in the message, so the value is masked and the rest of the raw text
  // stays usable for diagnosis.
  EXPECT_NE(s.error().message().find("clientKey"), std::string::npos);
  EXPECT_EQ(log_.find("LS0tS0VZLS0t"), std::string::npos) << log_;
  EXPECT_NE(log_.find(R"("[PatchControlPlaneKubeletExtraArgsInitConfig] compute kubelet extra error.")"),
            std::string::npos);
  EXPECT_TRUE(Unchanged());
}

class ControlPlaneKubeletPatchTest : public PatchTest {};

TEST_F(ControlPlaneKubeletPatchTest, MergesIntoInitAndJoinRegistrations) {
  // Neither tlsCipherSuites nor security is set, which is why the result below has an empty
  // tls-cipher-suites and VersionTLS13.
  vars_ = {{"controlPlaneKubeletExtraArgs", R"({"max-pods":"200"})"},
           {"builtin", std::string(testing::kControlPlaneBuiltin)}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchControlPlaneKubeletExtraArgsInitConfig(ctx_, tpl, vars_, holder_));
  ASSERT_TRUE(PatchControlPlaneKubeletExtraArgsJoinConfiguration(ctx_, tpl, vars_, holder_));
  const json::value computed = J(R"({"max-pods":"200","tls-cipher-suites":"","cloud-provider":"external",
      "make-iptables-util-chains":"true","tls-min-version":"VersionTLS13"})");
  json::value init = computed;
  init.as_object()["node-labels"] = "a=b";  // the template's own argument stays
  // Computed arguments are merged into the section. Init keeps node-labels next to them, while
  // join ends up with the computed ones alone.
  EXPECT_EQ(At(kInitArgs), init);
  EXPECT_EQ(At(kJoinArgs), computed);
  ExpectPatchApplies();
  EXPECT_NE(log_.find("[PatchControlPlaneKubeletExtraArgsJoinConfiguration] Setting kubeletExtraArgs forKcp template "
                      "kubeadmConfigSpec/initConfiguration/nodeRegistration"),
            std::string::npos);
}

TEST_F(ControlPlaneKubeletPatchTest, CreatesMissingSections) {
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{}}}}})");
  // The variable already names the four default keys, so the defaults have nothing to add and the
  // count below is exactly 4. No builtin variable is set either, so an unknown version does not
  // fail the patch.
  vars_ = {{"controlPlaneKubeletExtraArgs", R"({"cloud-provider":"external","tls-cipher-suites":"",
      "make-iptables-util-chains":"true","tls-min-version":"VersionTLS12"})"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchControlPlaneKubeletExtraArgsJoinConfiguration(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At(kJoinArgs).as_object().size(), 4u);
  ExpectPatchApplies();
}

TEST_F(ControlPlaneKubeletPatchTest, DropsPodInfraContainerImageFromV135EvenWithoutTheVariable) {
  struct Case {
    std::string version;
    VariableMap vars;
    bool kept;
  };
  // The image argument can come from the template (pause:3.9) or from the variable (pause:3.10),
  // and from v1.35 on it is dropped in both cases. The "1.36.0" row keeps it, because a version
  // without the leading v does not qualify.
  const Case cases[] = {
      {"v1.35.0+vmware.1", {}, false},
      {"v1.35.0-rc.1", {}, false},
      {"v1.34.9", {}, true},
      {"1.36.0", {}, true},
      {"v1.36.2", {{"controlPlaneKubeletExtraArgs", R"({"pod-infra-container-image":"pause:3.10"})"}}, false},
      {"v1.34.0", {{"controlPlaneKubeletExtraArgs", R"({"pod-infra-container-image":"pause:3.10"})"}}, true},
  };
  for (const Case& c : cases) {
    // Reloaded for each row, because the patch of the previous row has changed the document.
    Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{
        "initConfiguration":{"nodeRegistration":{"kubeletExtraArgs":{"pod-infra-container-image":"pause:3.9","v":"2"}}}}}}}})");
    vars_ = c.vars;
    vars_["builtin"] = R"({"controlPlane":{"version":")" + c.version + R"("}})";
    auto tpl = Kcp();
    ASSERT_TRUE(PatchControlPlaneKubeletExtraArgsInitConfig(ctx_, tpl, vars_, holder_));
    EXPECT_EQ(At(kInitArgs).as_object().contains("pod-infra-container-image"), c.kept) << c.version;
    // Stripping takes out one key and leaves its neighbours alone.
    EXPECT_EQ(At(std::string(kInitArgs) + "/v"), json::value("2"));
    ExpectPatchApplies();
  }
}

TEST_F(ControlPlaneKubeletPatchTest, AbsentVariableAndNothingToStripChangesNothing) {
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{}}}}})");
  // The version qualifies for stripping, but the template has no arguments. The patches must not
  // create empty sections on the way to looking for one.
  vars_ = {{"builtin", R"({"controlPlane":{"version":"v1.35.0"}})"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchControlPlaneKubeletExtraArgsInitConfig(ctx_, tpl, vars_, holder_));
  ASSERT_TRUE(PatchControlPlaneKubeletExtraArgsJoinConfiguration(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
}

class WorkerKubeletPatchTest : public PatchTest {
 protected:
  // The worker template is loaded after the base set-up, so Worker() finds a worker document from
  // the start of each test.
  void SetUp() override {
    PatchTest::SetUp();
    Load(testing::kWorkerTemplate);
  }
};

TEST_F(WorkerKubeletPatchTest, ReplacesTheWorkerArguments) {
  struct Case {
    VariableMap vars;
    std::string want;
  };
  // Workers get fewer defaults than control planes: cloud-provider, and tls-cipher-suites when
  // that variable exists. An empty security object adds nothing. The last row has control plane
  // v1.35.1 but machine deployment v1.34.1 and keeps the image argument, so the machine
  // deployment's version decides.
  const Case cases[] = {
      {{{"workerKubeletExtraArgs", "{}"}}, R"({"cloud-provider":"external"})"},
      {{{"workerKubeletExtraArgs", R"({"max-pods":"50"})"}, {"tlsCipherSuites", R"("S")"}, {"security", "{}"}},
       R"({"max-pods":"50","tls-cipher-suites":"S","cloud-provider":"external"})"},
      {{{"workerKubeletExtraArgs", R"({"pod-infra-container-image":"p","cloud-provider":"aws"})"},
        {"builtin", R"({"machineDeployment":{"version":"v1.35.1","class":"orlan-worker"}})"}},
       R"({"cloud-provider":"aws"})"},
      {{{"workerKubeletExtraArgs", R"({"pod-infra-container-image":"p"})"},
        {"builtin", R"({"controlPlane":{"version":"v1.35.1"},"machineDeployment":{"version":"v1.34.1"}})"}},
       R"({"pod-infra-container-image":"p","cloud-provider":"external"})"},
  };
  for (const Case& c : cases) {
    Load(testing::kWorkerTemplate);
    vars_ = c.vars;
    auto tpl = Worker();
    ASSERT_TRUE(PatchWorkerKubeletExtraArgs(ctx_, tpl, vars_, holder_));
    // Compares the whole object, so an argument left over from the template would fail the row.
    EXPECT_EQ(At(kWorkerArgs), J(c.want)) << c.want;
    ExpectPatchApplies();
  }
}

TEST_F(WorkerKubeletPatchTest, AbsentOrInvalid) {
  // One view serves all five calls. The check after the three failing ones therefore covers them
  // together, and the last call starts from a template that is still unchanged.
  auto tpl = Worker();
  ASSERT_TRUE(PatchWorkerKubeletExtraArgs(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
  vars_ = {{"workerKubeletExtraArgs", R"("x")"}};
  EXPECT_EQ(Text(PatchWorkerKubeletExtraArgs(ctx_, tpl, vars_, holder_)),
            "unmarshal workerKubeletExtraArgs variable: json: cannot unmarshal string into Go value of type "
            "map[string]string");
  vars_ = {{"workerKubeletExtraArgs", "{}"}, {"tlsCipherSuites", "{}"}};
  EXPECT_EQ(Text(PatchWorkerKubeletExtraArgs(ctx_, tpl, vars_, holder_)),
            "could not load tlsCipherSuites variable: invalid syntax");
  // The raw string passes \t on to the JSON decoder, which turns it into a real tab. That is the
  // control character the message speaks of.
  vars_ = {{"workerKubeletExtraArgs", R"({"node-labels":"a=b\tc=d"})"}};
  EXPECT_EQ(Text(PatchWorkerKubeletExtraArgs(ctx_, tpl, vars_, holder_)),
            "invalid workerKubeletExtraArgs variable: the value of kubelet argument node-labels holds a blank or a "
            "control character, which would split kubelet's command line");
  EXPECT_TRUE(Unchanged());
  // A lone brace is not valid JSON, so no version can be read from builtin.
  vars_ = {{"workerKubeletExtraArgs", "{}"}, {"builtin", "{"}};
  EXPECT_TRUE(PatchWorkerKubeletExtraArgs(ctx_, tpl, vars_, holder_));  // an unreadable version only keeps the image
  EXPECT_EQ(At(kWorkerArgs), J(R"({"cloud-provider":"external"})"));
}

}  // namespace
}  // namespace orlan::patches::kubelet
