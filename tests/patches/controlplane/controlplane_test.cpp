// Certificate rotation, taints, release-data images, file integrity
// monitoring, the empty volume list and the component argument patches.
#include "patches/controlplane/controlplane.hpp"

#include "patches/etcd/etcd.hpp"
#include "patches/patches.hpp"
#include "support/fixture.hpp"

namespace orlan::patches::controlplane {
namespace {

using testing::PatchTest;

// These prefixes are JSON pointers. Tests turn them into std::string before appending a tail,
// because a string_view cannot be joined to a literal with +.
constexpr std::string_view kSpec = "/spec/template/spec";
constexpr std::string_view kCC = "/spec/template/spec/kubeadmConfigSpec/clusterConfiguration";

// An empty subclass gives these tests a suite name of their own while they keep the whole
// PatchTest fixture; googletest wants one fixture class per suite.
class CertificateRotationTest : public PatchTest {};

TEST_F(CertificateRotationTest, SetsExpiryDaysOnlyWhenActivatedWithPositiveDays) {
  // Each pair is the raw variable text and the expected rolloutBefore record; an empty second half
  // means the template must stay as it was. Backslashes are literal in a raw string, so the second
  // case expects a value with escaped quotes to decode like a plain one. A missing daysBefore
  // counts as 0 and a missing activate as false, so both end without a change, as does null.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"activate":true,"daysBefore":90})", R"({"certificatesExpiryDays":90})"},
      {R"({\"activate\":true,\"daysBefore\":21})", R"({"certificatesExpiryDays":21})"},
      {R"({"activate":false,"daysBefore":90})", ""},
      {R"({"activate":true,"daysBefore":0})", ""},
      {R"({"activate":true})", ""},
      {R"({"daysBefore":30})", ""},
      {"null", ""},
  };
  for (const auto& [value, want] : cases) {
    // Reloading in every round keeps one case's write out of the next. The starting record differs
    // from all expected ones: its 10 must become 90 or 21, and its extra member must go.
    Load(
        R"({"spec":{"template":{"spec":{"rolloutBefore":{"certificatesExpiryDays":10,"other":1},"kubeadmConfigSpec":{}}}}})");
    vars_ = {{"controlPlaneCertificateRotation", value}};
    auto tpl = Kcp();
    ASSERT_TRUE(PatchControlPlaneCertificateRotation(ctx_, tpl, vars_, holder_)) << value;
    if (want.empty()) {
      EXPECT_TRUE(Unchanged()) << value;
    } else {
      // A new record: nothing of the old one stays.
      EXPECT_EQ(At(std::string(kSpec) + "/rolloutBefore"), J(want)) << value;
    }
  }
  // This runs after the loop, so it relies on log_ still holding the text of the second case once
  // later cases have run.
  EXPECT_NE(log_.find(R"("Setting controlPlaneCertificateRotation to 21")"), std::string::npos) << log_;
}

// Starts from the fixture's own template instead of a loaded one, with a second variable whose
// content must not reach the log.
TEST_F(CertificateRotationTest, CreatesRolloutBeforeAndNeverLogsValues) {
  vars_ = {{"controlPlaneCertificateRotation", R"({"activate":true,"daysBefore":90})"},
           {"user", R"({"sshAuthorizedKeys":["ssh-rsa SECRETKEY"]})"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchControlPlaneCertificateRotation(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At(std::string(kSpec) + "/rolloutBefore/certificatesExpiryDays"), json::value(90));
  ExpectPatchApplies();
  // The closing quote directly after "Variables: " is part of the match, so the message has to end
  // there with no variable content in it.
  EXPECT_NE(log_.find(R"("Entering ControlPlaneCertificateRotation, Variables: ")"), std::string::npos);
  EXPECT_EQ(log_.find("SECRETKEY"), std::string::npos);
}

// A string where a bool belongs must fail instead of being taken as true, and the failure must
// come before any write. The expected text follows the wording of Go's encoding/json, including
// struct name, field path and type.
TEST_F(CertificateRotationTest, Errors) {
  vars_ = {{"controlPlaneCertificateRotation", R"({"activate":"yes"})"}};
  auto tpl = Kcp();
  EXPECT_EQ(Text(PatchControlPlaneCertificateRotation(ctx_, tpl, vars_, holder_)),
            "unmarshal controlPlaneCertificateRotation variable: json: cannot unmarshal string into Go struct field "
            "ControlPlaneCertificateRotation.activate of type bool");
  EXPECT_TRUE(Unchanged());
}

class ControlPlaneTaintTest : public PatchTest {};

// An empty list is not the same as no list: kubeadm puts its default control-plane taint on the
// node when the field is absent, so switching taints off takes an explicit [].
TEST_F(ControlPlaneTaintTest, FalseWritesAnEmptyTaintListIntoBothRegistrations) {
  // Only joinConfiguration exists here, and it carries a taint. One run therefore covers both
  // paths: initConfiguration has to be created, and the existing join taint has to be replaced,
  // not kept beside the new value.
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{
      "joinConfiguration":{"nodeRegistration":{"taints":[{"key":"a","effect":"NoSchedule"}]}}}}}}})");
  vars_ = {{"controlPlaneTaint", "false"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchControlPlaneTaint(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/initConfiguration/nodeRegistration/taints"), J("[]"));
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/joinConfiguration/nodeRegistration/taints"), J("[]"));
  ExpectPatchApplies();
  EXPECT_NE(log_.find(R"("controlPlaneTaint is not enabled,do initialize")"), std::string::npos);
  // The holder reference is logged as one braced text with API version, kind, namespace, name and
  // field path, so this pins the order of its parts as well as the message.
  EXPECT_NE(
      log_.find(
          R"("[PatchControlPlaneTaint] ControlPlaneTaint holderRef: " holderRef="{controlplane.cluster.x-k8s.io/v1beta1 KubeadmControlPlane default cp spec}")"),
      std::string::npos)
      << log_;
}

TEST_F(ControlPlaneTaintTest, TrueOrAbsentLeavesTaintsAlone) {
  // Absent and true must behave alike: only an explicit false touches the taints, so leaving the
  // variable out keeps whatever the template says.
  for (const VariableMap& vars : {VariableMap{}, VariableMap{{"controlPlaneTaint", "true"}}}) {
    Load(testing::kKcpTemplate);
    vars_ = vars;
    auto tpl = Kcp();
    ASSERT_TRUE(PatchControlPlaneTaint(ctx_, tpl, vars_, holder_));
    EXPECT_TRUE(Unchanged());
  }
}

// The raw value here includes its quotes, which makes it a JSON string and not a bool. The message
// repeats it unparsed, so the quotes show up after "Raw :" and reveal the wrong type.
TEST_F(ControlPlaneTaintTest, ErrorQuotesTheRawText) {
  vars_ = {{"controlPlaneTaint", R"("false")"}};
  auto tpl = Kcp();
  EXPECT_EQ(
      Text(PatchControlPlaneTaint(ctx_, tpl, vars_, holder_)),
      R"(failed to unmarshal controlPlaneTaint variable, controlPlaneTaintVar.Raw :"false": json: cannot unmarshal string into Go value of type bool)");
  EXPECT_TRUE(Unchanged());
}

class KcpTemplatesTest : public PatchTest {};

// Keys are full version strings. The second entry differs from the first only by the missing build
// suffix and holds a repository named "wrong", so a lookup that drops or ignores the suffix would
// show up in the copied image.
constexpr std::string_view kDovanData = R"({
  "v1.32.5+vmware.1": {"kubernetesSpec": {
    "imageRepository": "registry.example/k8s",
    "etcd": {"imageRepository": "registry.example/etcd", "imageTag": "v3.5.16"},
    "coredns": {"imageRepository": "registry.example/coredns", "imageTag": "v1.11.3"},
    "version": "v1.32.5"}},
  "v1.32.5": {"kubernetesSpec": {"imageRepository": "wrong"}}
})";

// The three images land in different shapes: the general repository directly in
// clusterConfiguration, etcd under its "local" member, and coredns under "dns".
TEST_F(KcpTemplatesTest, CopiesTheImagesOfTheExactVersionEntry) {
  vars_ = {{"builtin", std::string(testing::kControlPlaneBuiltin)}, {"DOVAN_DATA", std::string(kDovanData)}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchKcpTemplates(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At(std::string(kCC) + "/imageRepository"), json::value("registry.example/k8s"));
  EXPECT_EQ(At(std::string(kCC) + "/etcd"),
            J(R"({"local":{"imageRepository":"registry.example/etcd","imageTag":"v3.5.16"}})"));
  EXPECT_EQ(At(std::string(kCC) + "/dns"), J(R"({"imageRepository":"registry.example/coredns","imageTag":"v1.11.3"})"));
  ExpectPatchApplies();
  EXPECT_NE(log_.find("registry.example/etcd"), std::string::npos);
  EXPECT_NE(log_.find("v1.11.3"), std::string::npos);
}

TEST_F(KcpTemplatesTest, MissingValuesAndExternalEtcdLeaveTargetsAlone) {
  // Every target already has a value, so an unwanted overwrite is visible. The etcd section is
  // external, which kubeadm does not allow together with a local one.
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{
      "imageRepository":"keep","dns":{"imageTag":"keep"},
      "etcd":{"external":{"endpoints":["https://etcd:2379"]}}}}}}}})");
  // Each gap is tested once: an empty general repository must not replace "keep", the etcd tag has
  // no local section to go to, and coredns brings a repository but no tag. Hence dns gains
  // "r/coredns" and holds on to its old imageTag.
  vars_ = {{"builtin", std::string(testing::kControlPlaneBuiltin)},
           {"DOVAN_DATA", R"({"v1.32.5+vmware.1":{"kubernetesSpec":{"imageRepository":"",
               "etcd":{"imageTag":"v3.5.16"},"coredns":{"imageRepository":"r/coredns"}}}})"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchKcpTemplates(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At(std::string(kCC)),
            J(R"({"imageRepository":"keep","dns":{"imageTag":"keep","imageRepository":"r/coredns"},
      "etcd":{"external":{"endpoints":["https://etcd:2379"]}}})"));
}

TEST_F(KcpTemplatesTest, Errors) {
  // The first case lacks both variables and still reports the version, so the version is looked up
  // before missing release data is considered. The third has valid data but no entry for v1.30.0,
  // which is an error and not a silent skip.
  const std::pair<VariableMap, std::string> cases[] = {
      {{}, "could not load controlPlane version variable"},
      {{{"DOVAN_DATA", std::string(kDovanData)}}, "could not load controlPlane version variable"},
      {{{"builtin", R"({"controlPlane":{"version":"v1.30.0"}})"}, {"DOVAN_DATA", std::string(kDovanData)}},
       "can not find dovan_data for control plane version v1.30.0"},
      {{{"builtin", std::string(testing::kControlPlaneBuiltin)}, {"DOVAN_DATA", "[]"}},
       "unmarshal DOVAN_DATA variable: json: cannot unmarshal array into Go value of type "
       "map[string]DOVAN_DATA_Item"},
  };
  for (const auto& [vars, want] : cases) {
    vars_ = vars;
    auto tpl = Kcp();
    EXPECT_EQ(Text(PatchKcpTemplates(ctx_, tpl, vars_, holder_)), want);
    EXPECT_TRUE(Unchanged());
  }
  // With a known version, absent release data is no error: the patch succeeds and writes nothing.
  // Compare the loop above, where data that is present but unusable fails.
  vars_ = {{"builtin", std::string(testing::kControlPlaneBuiltin)}};
  auto tpl = Kcp();
  EXPECT_TRUE(PatchKcpTemplates(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
}

class FileIntegrityMonitoringTest : public PatchTest {};

TEST_F(FileIntegrityMonitoringTest, AppendsTheAideCommandWhenEnabled) {
  constexpr std::string_view kPost = "/spec/template/spec/kubeadmConfigSpec/postKubeadmCommands";
  vars_ = {{"security", R"({"fileIntegrityMonitoring":{"enabled":true}})"}};
  auto tpl = Kcp();
  ASSERT_TRUE(PatchFileIntegrityMonitoring(ctx_, tpl, vars_, holder_));
  // The second run is deliberate: the patch appends without looking for an earlier copy, so the
  // command appears twice after the existing "echo done". Running it repeatedly on one template is
  // not idempotent.
  ASSERT_TRUE(PatchFileIntegrityMonitoring(ctx_, tpl, vars_, holder_));
  EXPECT_EQ(At(kPost), J(R"(["echo done","systemctl enable aide && systemctl start aide",
                              "systemctl enable aide && systemctl start aide"])"));
  EXPECT_EQ(log_.find("fileIntegrityMonitoring not enabled"), std::string::npos);
}

TEST_F(FileIntegrityMonitoringTest, OtherwiseLogsOrFails) {
  // All three values parse but leave monitoring off: no section, a section without the flag, and
  // an explicit false. Each must succeed and say so in the log.
  for (const char* value :
       {"{}", R"({"fileIntegrityMonitoring":{}})", R"({"fileIntegrityMonitoring":{"enabled":false}})"}) {
    // Without clearing, the message from an earlier round would satisfy the check for a later one.
    log_.clear();
    vars_ = {{"security", value}};
    auto tpl = Kcp();
    ASSERT_TRUE(PatchFileIntegrityMonitoring(ctx_, tpl, vars_, holder_));
    EXPECT_TRUE(Unchanged());
    EXPECT_NE(log_.find(R"("fileIntegrityMonitoring not enabled")"), std::string::npos) << value;
  }
  // An absent security variable is a different case from a disabled one: the patch returns
  // successfully before it logs anything, not even "not enabled".
  log_.clear();
  vars_.clear();
  auto tpl = Kcp();
  ASSERT_TRUE(PatchFileIntegrityMonitoring(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(log_.empty());
  vars_ = {{"security", R"({"fileIntegrityMonitoring":true})"}};
  EXPECT_EQ(Text(PatchFileIntegrityMonitoring(ctx_, tpl, vars_, holder_)),
            "unmarshal security variable: json: cannot unmarshal bool into Go struct field "
            "Security.fileIntegrityMonitoring of type FileIntegrityMonitoring");
}

// Uses the shared fixture directly, so it belongs to the PatchTest suite. The patch reports its
// initialisation in the log, yet a template without an apiServer section must come out the same,
// with no empty list added.
TEST_F(PatchTest, EmptyExtraVolumeArrayWritesNothing) {
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{}}}}})");
  auto tpl = Kcp();
  ASSERT_TRUE(PatchInitAPIServerEmptyExtraVolumeArray(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
  EXPECT_NE(log_.find(R"("[PatchInitApiServerEmptyExtraVolumeArray] init ApiServerEmptyExtraVolumeArray")"),
            std::string::npos);
}

// The three component argument patches share one pattern.
struct Component {
  // Serves both as the key put into the variable map and as the label in failure messages.
  const char* variable;
  // One function type covers all three, which lets the tests call the etcd patch from its own
  // namespace through the same table.
  KcpPatchFunc patch;
  const char* target;  // pointer below clusterConfiguration
};
const Component kControllerManager = {"kubeControllerManagerExtraArgs", PatchKubeControllerManagerExtraArgs,
                                      "/controllerManager/extraArgs"};
const Component kScheduler = {"kubeSchedulerExtraArgs", PatchKubeSchedulerExtraArgs, "/scheduler/extraArgs"};
// The target sits under "local", which is why this patch has a special case when the template uses
// external etcd.
const Component kEtcd = {"etcdExtraArgs", etcd::PatchEtcdExtraArgs, "/etcd/local/extraArgs"};

class ComponentArgsTest : public PatchTest {};

TEST_F(ComponentArgsTest, FillsEachComponentsDefaults) {
  struct Case {
    const Component* component;
    VariableMap extra;  // besides the component's variable
    std::string value;  // the component's variable
    std::string want;
  };
  // Values are JSON texts, so the cipher string carries its own quotes inside the raw literal. An
  // empty security object is still present, and that alone brings in the default minimum of
  // VersionTLS13.
  const VariableMap tls = {{"tlsCipherSuites", R"("TLS_A")"}, {"security", "{}"}};
  // Values given in the component's variable win over defaults: "profiling":"true" and etcd's
  // "MINE" survive. A minimum TLS version appears only if security is set or the variable names
  // one, with tls_1.2 turned into VersionTLS12. Etcd differs from the other two: its key is
  // cipher-suites, and it gets no minimum version even when security is present.
  const Case cases[] = {
      {&kControllerManager, tls, "{}",
       R"({"cloud-provider":"external","profiling":"false","tls-cipher-suites":"TLS_A","tls-min-version":"VersionTLS13"})"},
      {&kControllerManager,
       {{"security", R"({"minimumTLSProtocol":"tls_1.2"})"}},
       R"({"profiling":"true"})",
       R"({"cloud-provider":"external","profiling":"true","tls-min-version":"VersionTLS12"})"},
      {&kControllerManager, {}, "{}", R"({"cloud-provider":"external","profiling":"false"})"},
      {&kScheduler, tls, "{}", R"({"profiling":"false","tls-cipher-suites":"TLS_A","tls-min-version":"VersionTLS13"})"},
      {&kScheduler,
       {{"tlsCipherSuites", R"("")"}},
       R"({"tls-min-version":"VersionTLS12"})",
       R"({"profiling":"false","tls-cipher-suites":"","tls-min-version":"VersionTLS12"})"},
      {&kEtcd, tls, "{}", R"({"auto-tls":"false","cipher-suites":"TLS_A"})"},
      {&kEtcd, {}, "{}", R"({"auto-tls":"false"})"},
      {&kEtcd, tls, R"({"auto-tls":"true","cipher-suites":"MINE"})", R"({"auto-tls":"true","cipher-suites":"MINE"})"},
  };
  for (const Case& c : cases) {
    // The "old" arguments must vanish, since the patch replaces the whole extraArgs map instead of
    // merging into it. There is no etcd section, so that patch has to create its path down to
    // local/extraArgs.
    Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{
        "controllerManager":{"extraArgs":{"old":"x"}},"scheduler":{"extraArgs":{"old":"x"}}}}}}}})");
    vars_ = c.extra;
    vars_[c.component->variable] = c.value;
    auto tpl = Kcp();
    // Comparing the text with "<ok>" instead of testing for success makes a failure print the
    // patch's error message.
    ASSERT_EQ(Text(c.component->patch(ctx_, tpl, vars_, holder_)), "<ok>") << c.component->variable;
    EXPECT_EQ(At(std::string(kCC) + c.component->target), J(c.want)) << c.component->variable << " " << c.value;
    ExpectPatchApplies();
  }
  // The two messages are logged at different points. The controller manager's map shows just
  // profiling:true, as supplied, without the defaults; etcd's was given as {} and already shows
  // the defaults filled in.
  EXPECT_NE(log_.find(R"("Setting kubeControllerManagerExtraArgs map[profiling:true]")"), std::string::npos);
  EXPECT_NE(log_.find(R"("Setting etcdExtraArgs map[auto-tls:false cipher-suites:TLS_A]")"), std::string::npos);
  EXPECT_NE(log_.find(R"("Getting tlsCipherSuites TLS_A")"), std::string::npos);
  EXPECT_NE(log_.find(R"("Getting tlsCipherSuites ")"), std::string::npos);
}

// The component's own variable is the switch: cipher suites and security are set here, but without
// that variable none of the defaults are written.
TEST_F(ComponentArgsTest, AbsentVariableLeavesTheTemplateAlone) {
  vars_ = {{"tlsCipherSuites", R"("TLS_A")"}, {"security", "{}"}};
  for (const Component* c : {&kControllerManager, &kScheduler, &kEtcd}) {
    auto tpl = Kcp();
    ASSERT_TRUE(c->patch(ctx_, tpl, vars_, holder_));
    EXPECT_TRUE(Unchanged()) << c->variable;
  }
}

// Even an empty argument object would normally bring in auto-tls. Beside external etcd the patch
// has to succeed without adding a local section, because kubeadm accepts just one of the two.
TEST_F(ComponentArgsTest, EtcdArgumentsAreNotWrittenBesideExternalEtcd) {
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{
      "etcd":{"external":{"endpoints":["https://etcd:2379"]}}}}}}}})");
  vars_ = {{"etcdExtraArgs", "{}"}};
  auto tpl = Kcp();
  ASSERT_TRUE(etcd::PatchEtcdExtraArgs(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
}

TEST_F(ComponentArgsTest, Errors) {
  struct Case {
    const Component* component;
    VariableMap vars;
    std::string want;
  };
  // The wording differs by component and is pinned as it is: for the same bad security value the
  // controller manager adds "could not load security variable: " in front, while the scheduler
  // does not. A null cipher list is rejected as invalid syntax, not treated as absent.
  const Case cases[] = {
      {&kControllerManager,
       {{"kubeControllerManagerExtraArgs", "[]"}},
       "unmarshal kubeControllerManagerExtraArgs variable: json: cannot unmarshal array into Go value of type "
       "map[string]string"},
      {&kControllerManager,
       {{"kubeControllerManagerExtraArgs", "{}"}, {"tlsCipherSuites", "1"}},
       "could not get tlsCipherSuites: invalid syntax"},
      {&kControllerManager,
       {{"kubeControllerManagerExtraArgs", "{}"}, {"security", "[]"}},
       "could not load security variable: unmarshal security variable: json: cannot unmarshal array into Go value "
       "of type Security"},
      {&kScheduler,
       {{"kubeSchedulerExtraArgs", "{}"}, {"security", "[]"}},
       "unmarshal security variable: json: cannot unmarshal array into Go value of type Security"},
      {&kScheduler,
       {{"kubeSchedulerExtraArgs", R"({"a":1})"}},
       "unmarshal kubeSchedulerExtraArgs variable: json: cannot unmarshal number into Go value of type string"},
      {&kEtcd, {{"etcdExtraArgs", "{}"}, {"tlsCipherSuites", "null"}}, "could not get tlsCipherSuites: invalid syntax"},
      {&kEtcd, {{"etcdExtraArgs", "{"}}, "unmarshal etcdExtraArgs variable: "},
  };
  for (const Case& c : cases) {
    vars_ = c.vars;
    auto tpl = Kcp();
    const std::string got = Text(c.component->patch(ctx_, tpl, vars_, holder_));
    // Only the prefix is compared, which lets the last case leave the parser's own text for the
    // cut-off "{" open. A message shorter than expected still fails, as substr then returns all of
    // it.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    // Several cases fail on the second variable after the component's own one was read
    // successfully, so this also shows that nothing is written before all inputs are decoded.
    EXPECT_TRUE(Unchanged()) << c.want;
  }
}

}  // namespace
}  // namespace orlan::patches::controlplane
