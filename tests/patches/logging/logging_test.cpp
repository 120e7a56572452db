// Audit logging: the switch, the API server arguments and mounts, the policy
// file and the policy's content.
#include "patches/logging/logging.hpp"

#include "support/fixture.hpp"
#include "support/yaml_reader.hpp"

namespace orlan::patches::logging {
namespace {

using testing::ParseYaml;
using testing::PatchTest;

// Checks that the auditLogging variable switches three separate patches, which add the API server
// arguments, the volume mounts and the policy file. Their results depend on each other: the
// argument names the policy path, the mount makes that path visible to the API server, and the
// file entry puts the policy there. The last test parses the policy text itself and compares it
// rule by rule.
constexpr std::string_view kAPIServer = "/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer";
constexpr std::string_view kFiles = "/spec/template/spec/kubeadmConfigSpec/files";

// RunAll() takes its view from the document loaded at that moment, so a test sets its template and
// vars_ before the call. The patches run on one shared view, and the first failure ends the run
// and is returned, which leaves the later patches uncalled.
class AuditLoggingTest : public PatchTest {
 protected:
  Status RunAll() {
    auto tpl = Kcp();
    if (auto s = PatchAuditLoggingAPIServerExtraArgs(ctx_, tpl, vars_, holder_); !s) return s;
    if (auto s = PatchAuditLoggingAPIServerVolumes(ctx_, tpl, vars_, holder_); !s) return s;
    return PatchAuditLoggingKubeadmConfigFiles(ctx_, tpl, vars_, holder_);
  }
};

TEST_F(AuditLoggingTest, EnabledAddsArgumentsMountsAndThePolicyFile) {
  // The template is seeded with collisions: an audit-log-maxage of 7, a mount already named
  // audit-policy and an existing file. Each one shows whether the patch overwrites or appends.
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{
      "clusterConfiguration":{"apiServer":{"extraArgs":{"audit-log-maxage":"7","v":"2"},
        "extraVolumes":[{"name":"audit-policy","hostPath":"/x","mountPath":"/x"}]}},
      "files":[{"path":"/etc/existing","content":"x"}]}}}}})");
  vars_ = {{"auditLogging", R"({"enabled":true})"}};
  // Comparing the text instead of a bool puts the error message into the test output when a patch
  // fails.
  ASSERT_EQ(Text(RunAll()), "<ok>");
  // The patch's values win over the template's, so maxage goes from 7 to 30, while the unrelated v
  // stays.
  EXPECT_EQ(At(std::string(kAPIServer) + "/extraArgs"), J(R"({"audit-log-maxage":"30","v":"2",
      "audit-log-path":"/var/log/kubernetes/audit.log","audit-policy-file":"/etc/kubernetes/audit-policy.yaml",
      "audit-log-maxbackup":"10","audit-log-maxsize":"100"})"));
  // Appended without looking for an existing mount of the same name.
  EXPECT_EQ(At(std::string(kAPIServer) + "/extraVolumes"), J(R"([
      {"name":"audit-policy","hostPath":"/x","mountPath":"/x"},
      {"name":"audit-policy","hostPath":"/etc/kubernetes/audit-policy.yaml","mountPath":"/etc/kubernetes/audit-policy.yaml"},
      {"name":"audit-logs","hostPath":"/var/log/kubernetes","mountPath":"/var/log/kubernetes"}])"));
  // The existing file keeps index 0, so the policy file is appended at index 1.
  json::value file = At(std::string(kFiles) + "/1");
  // Path, owner, permissions and content make four, so a further field in the entry would fail
  // here.
  EXPECT_EQ(file.as_object().size(), 4u);
  EXPECT_EQ(file.at("path"), "/etc/kubernetes/audit-policy.yaml");
  EXPECT_EQ(file.at("owner"), "root:root");
  EXPECT_EQ(file.at("permissions"), "0600");
  EXPECT_EQ(file.at("content"), json::value(std::string(AuditPolicy())));
  ExpectPatchApplies();

  // The arguments are logged as a map with its keys in sorted order, so the text can be matched as
  // a whole. The mount line is matched up to the start of the mount's own text.
  for (
      const char* line : {
          R"("[PatchAuditLoggingApiServerExtraArgs] Setting auditLogging clusterConfig.APIServer.ExtraArgs." extraArgs="map[audit-log-maxage:30 audit-log-maxbackup:10 audit-log-maxsize:100 audit-log-path:/var/log/kubernetes/audit.log audit-policy-file:/etc/kubernetes/audit-policy.yaml]")",
          R"("[PatchAuditLoggingApiServerVolumes] Setting auditLogging. Add clusterConfig.APIServer.ExtraVolumes" KubeadmControlPlane="cp" auditPolicyMount=)",
          R"("[PatchAuditLoggingKubeadmConfigFiles] Setting auditLogging. Add kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.Files." KubeadmControlPlane="cp" filepath="/etc/kubernetes/audit-policy.yaml" owner="root:root" permission="0600")",
      }) {
    EXPECT_NE(log_.find(line), std::string::npos) << line << "\n" << log_;
  }
  EXPECT_NE(log_.find(R"(auditLogsMount =)"), std::string::npos);
}

TEST_F(AuditLoggingTest, OffLeavesTheTemplateUnchanged) {
  // The empty string stands for "variable absent" and is never stored. The other three values are
  // present but off, and JSON null counts as off too.
  for (const char* value : {"", "{}", R"({"enabled":false})", "null"}) {
    Load(testing::kKcpTemplate);
    // The checks below search the whole log, so messages kept from the previous value could
    // satisfy them wrongly.
    log_.clear();
    vars_.clear();
    if (*value != '\0') vars_["auditLogging"] = value;
    ASSERT_TRUE(RunAll());
    EXPECT_TRUE(Unchanged()) << value;
    EXPECT_NE(log_.find("[PatchAuditLoggingApiServerExtraArgs] The auditLogging patch not enabled, so skip the patch"),
              std::string::npos);
    EXPECT_NE(log_.find("[PatchAuditLoggingApiServerVolumes] The IsAuditLoggingEnabled  func return false so this "
                        "patch will be skip"),
              std::string::npos);
    // Absent and present-but-off are logged differently. The message marked ParseAuditLogging is
    // one of them, and the files patch adds its own wording for both cases.
    if (*value == '\0') {
      EXPECT_NE(log_.find("[ParseAuditLogging] variable auditLogging not found, so skip the auditLogging patches"),
                std::string::npos);
      EXPECT_NE(log_.find(R"("[PatchAuditLoggingKubeadmConfigFiles] variable auditLogging not found")"),
                std::string::npos);
    } else {
      EXPECT_NE(log_.find("[ParseAuditLogging] variable auditLogging not enable, so skip the auditLogging patch"),
                std::string::npos);
      EXPECT_NE(
          log_.find(
              R"("[PatchAuditLoggingKubeadmConfigFiles] variable auditLogging not enable" KubeadmControlPlane="cp" auditLogging=)"),
          std::string::npos)
          << log_;
    }
  }
}

TEST_F(AuditLoggingTest, AVariableThatDoesNotDecodeFailsEachPatch) {
  // This is valid JSON, a string, so decoding fails on the type and not on the syntax.
  vars_ = {{"auditLogging", R"("on")"}};
  const std::string cause = ": json: cannot unmarshal string into Go value of type AuditLogging";
  // The patches are called one by one, because RunAll() would stop at the first error and hide the
  // other two. They share the cause but wrap it in different prefixes.
  auto tpl = Kcp();
  EXPECT_EQ(
      Text(PatchAuditLoggingAPIServerExtraArgs(ctx_, tpl, vars_, holder_)),
      R"([PatchAuditLoggingApiServerExtraArgs] check IsAuditLoggingEnabled error: failed to unmarshal auditLogging variable, auditLoggingVar.Raw :"on")" +
          cause);
  EXPECT_EQ(
      Text(PatchAuditLoggingAPIServerVolumes(ctx_, tpl, vars_, holder_)),
      R"([PatchAuditLoggingApiServerVolumes] unable to check auditLogging status: failed to unmarshal auditLogging variable, auditLoggingVar.Raw :"on")" +
          cause);
  // The blank after the quoted value is part of the message, so the joined text reads "on" : json:
  // cannot unmarshal and so on.
  EXPECT_EQ(Text(PatchAuditLoggingKubeadmConfigFiles(ctx_, tpl, vars_, holder_)),
            R"(failed to unmarshal auditLogging variable auditLoggingVar.Raw: "on" )" + cause);
  EXPECT_TRUE(Unchanged());
  EXPECT_NE(log_.find(R"(E)"), std::string::npos);
}

TEST(AuditPolicyTest, IsAPolicyWithTheFifteenRulesInOrder) {
  const std::string_view policy = AuditPolicy();
  ASSERT_EQ(policy.substr(0, 4), "---\n");
  // Comment lines are marked "#!".
  size_t comments = 0;
  // Walks the text line by line. On a last line without a newline, end is npos; substr then clamps
  // the length to what is left.
  for (size_t at = 0; at < policy.size();) {
    const size_t end = policy.find('\n', at);
    std::string_view line = policy.substr(at, end - at);
    // A line that is empty or all blanks gives npos here. The minimum limits the cut to the line's
    // length: four blanks give min(npos, 4) = 4 and leave an empty line, which the next test
    // skips.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (!line.empty() && line[0] == '#') {
      EXPECT_EQ(line.substr(0, 2), "#!") << line;
      ++comments;
    }
    // npos + 1 would wrap round to 0 and start the scan again without end, so the last line sets
    // the position to the end of the text.
    at = end == std::string_view::npos ? policy.size() : end + 1;
  }
  // Without this, a policy that had lost its comments would pass the loop unchecked.
  EXPECT_GT(comments, 0u);

  const json::value doc = ParseYaml(policy);
  ASSERT_TRUE(doc.is_object()) << doc;
  EXPECT_EQ(doc.at("apiVersion"), "audit.k8s.io/v1");
  EXPECT_EQ(doc.at("kind"), "Policy");
  const json::array& rules = doc.at("rules").as_array();
  // Asserted, since the loop at the end indexes fifteen rules.
  ASSERT_EQ(rules.size(), 15u);

  // These API groups are shared by rules 13 and 14. They carry no resource names, so a rule covers
  // everything in the group.
  const char* known = R"([{"group":""},{"group":"admissionregistration.k8s.io"},{"group":"apiextensions.k8s.io"},
      {"group":"apiregistration.k8s.io"},{"group":"apps"},{"group":"authentication.k8s.io"},
      {"group":"authorization.k8s.io"},{"group":"autoscaling"},{"group":"batch"},{"group":"certificates.k8s.io"},
      {"group":"extensions"},{"group":"metrics.k8s.io"},{"group":"networking.k8s.io"},{"group":"policy"},
      {"group":"rbac.authorization.k8s.io"},{"group":"settings.k8s.io"},{"group":"storage.k8s.io"}])";
  // Order is part of the policy, because Kubernetes applies the first rule that matches a request.
  // Reading a secret matches rule 12 and is logged as Metadata; if rule 13 came first, it would be
  // logged at level Request. The "None" rules come first so that routine traffic drops out early,
  // and rule 15, which has no selector, catches what is left. From rule 10 on, the RequestReceived
  // stage is omitted.
  const std::string want[] = {
      R"({"level":"None","users":["system:serviceaccount:kube-system:kube-proxy"],"verbs":["watch"],
          "resources":[{"group":"","resources":["endpoints","services","services/status"]}]})",
      R"({"level":"None","userGroups":["system:nodes"],"verbs":["get"],
          "resources":[{"group":"","resources":["nodes","nodes/status"]}]})",
      R"({"level":"None","users":["system:kube-controller-manager","system:kube-scheduler",
          "system:serviceaccount:kube-system:endpoint-controller"],"verbs":["get","update"],
          "namespaces":["kube-system"],"resources":[{"group":"","resources":["endpoints"]}]})",
      R"({"level":"None","users":["system:apiserver"],"verbs":["get"],
          "resources":[{"group":"","resources":["namespaces","namespaces/status","namespaces/finalize"]}]})",
      R"({"level":"None","users":["system:kube-controller-manager"],"verbs":["get","list"],
          "resources":[{"group":"metrics.k8s.io"}]})",
      R"({"level":"None","nonResourceURLs":["/healthz*","/version","/swagger*"]})",
      R"({"level":"None","resources":[{"group":"","resources":["events"]}]})",
      R"({"level":"None","userGroups":["system:serviceaccounts:zelmar-system-brenmor"],"verbs":["get","list","watch"]})",
      R"({"level":"None","users":["system:serviceaccount:kube-system:generic-garbage-collector"],
          "verbs":["get","list","watch"]})",
      R"({"level":"Request","userGroups":["system:nodes"],"verbs":["update","patch"],
          "resources":[{"group":"","resources":["nodes/status","pods/status"]}],"omitStages":["RequestReceived"]})",
      R"({"level":"Request","users":["system:serviceaccount:kube-system:namespace-controller"],
          "verbs":["deletecollection"],"omitStages":["RequestReceived"]})",
      R"({"level":"Metadata","resources":[{"group":"","resources":["secrets","configmaps"]},
          {"group":"authentication.k8s.io","resources":["tokenreviews"]}],"omitStages":["RequestReceived"]})",
      std::string(
          R"({"level":"Request","verbs":["get","list","watch"],"omitStages":["RequestReceived"],"resources":)") +
          known + "}",
      std::string(R"({"level":"RequestResponse","omitStages":["RequestReceived"],"resources":)") + known + "}",
      R"({"level":"Metadata","omitStages":["RequestReceived"]})",
  };
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(rules[i], *ParseJson(want[i])) << "rule " << i + 1;
}

}  // namespace
}  // namespace orlan::patches::logging
