// Admission control of the API server: the pod security decision, the
// admission plug-in list, the admission configuration document and the six
// patches that write arguments, volumes and files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "patches/patches.hpp"
#include "patches/security/security.hpp"
#include "support/fixture.hpp"
#include "support/yaml_reader.hpp"

namespace orlan::patches::security {
namespace {

using testing::APIServer;
using testing::At;
using testing::ErrorText;
using testing::FilePaths;
using testing::KcpSpec;
using testing::KcpTemplate;
using testing::LogCapture;
using testing::ParseYaml;
namespace v1 = api::v1alpha1;

// Takes the map by value, so a caller's own map stays untouched, and puts the control-plane
// version into it as the "builtin" variable. An entry already stored under that key is replaced.
// The pod security decision reads its version from there, so a map built without this helper has
// an empty version and fails to parse.
VariableMap WithVersion(std::string_view version, VariableMap vars = {}) {
  // Doubled braces are fmt's escape for literal ones: "v1.28.7" gives
  // {"controlPlane":{"version":"v1.28.7"}}. The version goes in unescaped, so a quote or backslash
  // in it would break the JSON.
  vars["builtin"] = fmt::format(R"({{"controlPlane":{{"version":"{}"}}}})", version);
  return vars;
}

// Three independent triggers are covered: pod security with an explicit "deactivated": false on
// 1.24.0 or later, a non-empty event rate limit, and an enabled webhook. The version limit belongs
// to the first one alone, which is why the event rate limit still answers true at v1.23.9.
TEST(IsPodSecurityStandardPatchEnabledTest, EnablingConditions) {
  struct Case {
    std::string name;
    VariableMap vars;
    bool enabled;
  };
  // Versions compare by semantic version rules. A build suffix is ignored, so v1.24.0+orlan.2
  // reaches the limit, while a pre-release sorts before its release, so v1.24.0-rc.1 does not.
  // Surrounding spaces and a left-out patch number are accepted: " v1.24 " counts as 1.24.0. A pod
  // security object without "deactivated" does not enable the patch.
  const Case cases[] = {
      {"nothing set", WithVersion("v1.28.7"), false},
      {"pod security without deactivated", WithVersion("v1.28.7", {{"podSecurityStandard", "{}"}}), false},
      {"not deactivated below 1.24.0", WithVersion("v1.23.9", {{"podSecurityStandard", R"({"deactivated":false})"}}),
       false},
      {"not deactivated at 1.24.0 with build",
       WithVersion("v1.24.0+orlan.2", {{"podSecurityStandard", R"({"deactivated":false})"}}), true},
      {"not deactivated at 1.24.0 pre-release",
       WithVersion("v1.24.0-rc.1", {{"podSecurityStandard", R"({"deactivated":false})"}}), false},
      {"tolerant short version", WithVersion(" v1.24 ", {{"podSecurityStandard", R"({"deactivated":false})"}}), true},
      {"deactivated", WithVersion("v1.30.0", {{"podSecurityStandard", R"({"deactivated":true})"}}), false},
      {"event rate limit below 1.24.0", WithVersion("v1.23.9", {{"eventRateLimitConf", R"("ZXZlbnQ=")"}}), true},
      {"empty event rate limit", WithVersion("v1.28.7", {{"eventRateLimitConf", R"("")"}}), false},
      {"webhook enabled", WithVersion("v1.28.7", {{"security", R"({"imagePolicy":{"webhook":{"enabled":true}}})"}}),
       true},
      {"webhook disabled", WithVersion("v1.28.7", {{"security", R"({"imagePolicy":{"webhook":{"enabled":false}}})"}}),
       false},
      {"pull always alone", WithVersion("v1.28.7", {{"security", R"({"imagePolicy":{"pullAlways":true}})"}}), false},
  };
  for (const Case& c : cases) {
    // The result holds a pair: first is the yes or no, second the decoded record. A failed call
    // has no pair to read, so the ASSERT has to come before result->first.
    auto result = IsPodSecurityStandardPatchEnabled(Context{}, c.vars);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->first, c.enabled) << c.name;
  }
}

TEST(IsPodSecurityStandardPatchEnabledTest, FillsTheDecisionRecord) {
  // Both values arrive the way some clients send them. The first has one quote in front and three
  // behind; the second carries literal backslashes before its quotes, since a raw string keeps
  // them. Both must be cleaned before the Base64 text or the JSON can be used.
  const VariableMap vars = WithVersion(
      "v1.29.1", {{"eventRateLimitConf", R"("ZXZl""")"}, {"podSecurityStandard", R"({\"enforce\":\"baseline\"})"}});
  auto result = IsPodSecurityStandardPatchEnabled(Context{}, vars);
  ASSERT_TRUE(result) << result.error().message();
  // Leading and trailing quotes are all dropped; the variable is cleaned before decoding.
  EXPECT_EQ(result->second.eventRatelimit, "ZXZl");
  EXPECT_EQ(result->second.cpVersion, "v1.29.1");
  EXPECT_EQ(result->second.podSecurityStandard.enforce, "baseline");
  // The map has no "security" entry, so the image policy must stay unset. A default-built one
  // would look like a policy the user had given.
  EXPECT_FALSE(result->second.security.imagePolicy.has_value());
}

// Decided once per map, logged on every call: the three patches that ask each
// show the decision in their log.
TEST(IsPodSecurityStandardPatchEnabledTest, EachCallLogsTheDecision) {
  const VariableMap vars = WithVersion("v1.29.1", {{"podSecurityStandard", R"({"deactivated":false})"}});
  // Capturing starts before the first call, so the line written when the decision is made and the
  // one written when it is reused are both recorded.
  LogCapture logs;
  auto first = IsPodSecurityStandardPatchEnabled(Context{}, vars);
  auto second = IsPodSecurityStandardPatchEnabled(Context{}, vars);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->first && second->first);
  // Compares addresses, not values: both results must refer to one shared record. Returning a copy
  // per call would fail here even with equal contents.
  EXPECT_EQ(&first->second, &second->second);
  const std::vector<std::string> lines = testing::LogLines(logs.Text());
  // The size is asserted first because the next lines index lines[0] and lines[1]. Two calls must
  // give exactly two lines, so neither a silent second call nor an extra line passes.
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_NE(lines[0].find("IsPodSecurityStandardPatchEnabled"), std::string::npos);
  EXPECT_EQ(lines[0], lines[1]);
}

TEST(IsPodSecurityStandardPatchEnabledTest, Errors) {
  // Turns a call into its error text, so that each check below needs nothing but a map.
  const auto error_of = [](const VariableMap& vars) {
    return ErrorText(IsPodSecurityStandardPatchEnabled(Context{}, vars));
  };
  // rfind(prefix, 0) can match at index 0 and nowhere else, so a result of 0 means "starts with".
  // The parser's own wording after the prefix stays free to change. With an empty map nothing
  // stands between the two colons, because the version is empty.
  EXPECT_EQ(error_of({})
                .rfind("[IsPodSecurityStandardPatchEnabled] parse control plane version cpVersion :: ", 0),
            0u);
  EXPECT_EQ(error_of(WithVersion("next"))
                .rfind("[IsPodSecurityStandardPatchEnabled] parse control plane version cpVersion :next: ", 0),
            0u);

  const std::string bad_pss =
      error_of(WithVersion("v1.28.0", {{"podSecurityStandard", "[1]"}}));
  // "[1]" is valid JSON but an array where an object is needed, so it is the decoding into the
  // type that fails, and the error repeats the raw text.
  EXPECT_EQ(bad_pss.rfind("[IsPodSecurityStandardPatchEnabled] unmarshal PodSecurityStandard variable, raw :[1]: ", 0),
            0u)
      << bad_pss;

  // The raw security text is shown with the client key masked.
  const std::string bad_security = error_of(WithVersion(
      "v1.28.0", {{"security", R"({"imagePolicy":{"pullAlways":"yes","webhook":{"spec":{"clientKey":"S3CR3T"}}}})"}}));
  // The failure comes from "pullAlways", a string where a boolean belongs. The client key is
  // elsewhere in the same raw text, so quoting that text in the error would carry the key along if
  // it were not masked first.
  EXPECT_EQ(bad_security.rfind("[IsPodSecurityStandardPatchEnabled] unmarshal security variable,  raw :", 0), 0u)
      << bad_security;
  EXPECT_EQ(bad_security.find("S3CR3T"), std::string::npos) << bad_security;
}

// The plug-in list starts from the user's "enable-admission-plugins" value, or from
// NodeRestriction when the arguments or that key are absent. Missing plug-ins are then appended in
// a fixed order: EventRateLimit, AlwaysPullImages, ImagePolicyWebhook.
TEST(CalculateAdmissionPluginsTest, AppendsWhatIsMissing) {
  v1::Security pull_and_webhook;
  // The webhook is enabled but has no spec, which shows that the plug-in list depends on the
  // enabled flag and not on the webhook's details.
  pull_and_webhook.imagePolicy = v1::ImagePolicy{true, v1::Webhook{true, std::nullopt}};
  v1::Security pull_false;
  pull_false.imagePolicy = v1::ImagePolicy{false, std::nullopt};
  using Args = std::optional<v1::APIServerExtraArgs>;
  struct Case {
    std::string name;
    v1::Security security;
    Args args;
    std::string erl;
    std::string want;
  };
  // The "x" given as event rate limit is a mere marker: being non-empty is enough to add
  // EventRateLimit, and its text never shows up in the expected lists. The "already listed" case
  // guards against adding a name twice when the user has named it.
  const Case cases[] = {
      {"default list, pull always and webhook", pull_and_webhook, std::nullopt, "",
       "NodeRestriction,AlwaysPullImages,ImagePolicyWebhook"},
      {"event rate limit first", pull_and_webhook, std::nullopt, "x",
       "NodeRestriction,EventRateLimit,AlwaysPullImages,ImagePolicyWebhook"},
      {"args without the key", v1::Security{}, Args{{{"audit-log-path", "/x"}}}, "x", "NodeRestriction,EventRateLimit"},
      {"already listed", v1::Security{}, Args{{{"enable-admission-plugins", "NodeRestriction,EventRateLimit"}}}, "x",
       "NodeRestriction,EventRateLimit"},
      {"empty list", v1::Security{}, Args{{{"enable-admission-plugins", ""}}}, "x", ",EventRateLimit"},
      {"substring counts as present", pull_and_webhook,
       Args{{{"enable-admission-plugins", "MyImagePolicyWebhookX,AlwaysPullImagesOld"}}}, "",
       "MyImagePolicyWebhookX,AlwaysPullImagesOld"},
      {"pull always false", pull_false, std::nullopt, "", "NodeRestriction"},
  };
  // The function returns a plain string and has no failure path, so the result is compared
  // directly without an ASSERT on success.
  for (const Case& c : cases) {
    EXPECT_EQ(calculateAdmissionPlugins(c.security, c.args, c.erl), c.want) << c.name;
  }
}

// Fills the record by hand instead of decoding variables, so this test depends on the rendering of
// the configuration document alone and not on the decision that normally supplies the record.
TEST(CalculateAdmissionControlConfigTest, AllThreePlugins) {
  PodSecurityStandardObject object;
  object.cpVersion = "v1.28.7+vmware.1";
  object.eventRatelimit = "ZXZlbnQ=";
  object.podSecurityStandard.enforce = "baseline";
  object.podSecurityStandard.warn = "";  // given empty: stays empty, no default
  object.podSecurityStandard.auditVersion = "v1.28";
  object.podSecurityStandard.exemptions = v1::Exemptions{std::vector<std::string>{"team-a", "kube-system"}};
  // Webhook enabled without a webhook spec: every image policy value is null.
  object.security.imagePolicy = v1::ImagePolicy{std::nullopt, v1::Webhook{true, std::nullopt}};

  auto text = calculateAdmissionControlConfig(Context{}, object);
  ASSERT_TRUE(text) << text.error().message();
  // An unset audit level becomes "restricted", while warn, given as an empty text, leaves no key
  // at all. The two built-in namespaces come first and the user's follow unfiltered, so
  // kube-system appears twice. The event rate limit's path is relative; kube-apiserver resolves it
  // against the directory of this configuration file, so both files must be in the same one.
  EXPECT_EQ(ParseYaml(*text), json::parse(R"({
    "kind": "AdmissionConfiguration",
    "apiVersion": "apiserver.config.k8s.io/v1",
    "plugins": [
      {"name": "PodSecurity",
       "configuration": {
         "kind": "PodSecurityConfiguration",
         "apiVersion": "pod-security.admission.config.k8s.io/v1beta1",
         "defaults": {"enforce": "baseline", "audit": "restricted", "audit-version": "v1.28"},
         "exemptions": {"namespaces": ["kube-system", "orlan-system", "team-a", "kube-system"]}}},
      {"name": "EventRateLimit", "path": "eventConfig.yaml"},
      {"name": "ImagePolicyWebhook",
       "configuration": {"imagePolicy": {"kubeConfigFile": "/etc/kubernetes/image-policy-webhook.yaml",
         "allowTTL": null, "denyTTL": null, "retryBackoff": null, "defaultAllow": null}}}
    ]})"))
      << *text;
  // Keys in the document's order, four spaces per level.
  EXPECT_LT(text->find("kind: AdmissionConfiguration"), text->find("apiVersion: apiserver"));
  // The comparison above works on parsed data and cannot pin the layout, so order and indentation
  // are checked on the raw text.
  EXPECT_LT(text->find("enforce: baseline"), text->find("audit: restricted"));
  // "configuration" sits at four spaces within its list item and its children at eight, so a
  // writer that indents by two would fail here.
  EXPECT_NE(text->find("\n    configuration:\n        kind: PodSecurityConfiguration\n"), std::string::npos) << *text;
}

// Pairs a control plane below 1.24.0 with a partly filled webhook spec. The pod security plug-in
// is still written as the first entry, because the document is also needed for the other two
// plug-ins.
TEST(CalculateAdmissionControlConfigTest, OldControlPlaneAndWebhookValues) {
  PodSecurityStandardObject object;
  object.cpVersion = "v1.23.9";
  object.eventRatelimit = "ZXZlbnQ=";
  v1::WebhookSpec spec;
  spec.allowTTL = 50;
  // An explicit false must come out as false, not as null, so the renderer has to tell "given as
  // false" apart from "not given".
  spec.defaultAllow = false;
  spec.clientKey = "S3CR3T";
  object.security.imagePolicy = v1::ImagePolicy{std::nullopt, v1::Webhook{true, spec}};

  auto text = calculateAdmissionControlConfig(Context{}, object);
  ASSERT_TRUE(text) << text.error().message();
  const json::value doc = ParseYaml(*text);
  // Below 1.24.0 no namespace is exempt: the exemptions are an empty mapping.
  EXPECT_EQ(At(doc, {"plugins", size_t{0}, "configuration", "exemptions"}), json::object());
  // Neither enforce nor any version has a default, so their keys are left out. Unless the user
  // sets a level, audit and warn report at "restricted" and nothing is set to enforce.
  EXPECT_EQ(At(doc, {"plugins", size_t{0}, "configuration", "defaults"}),
            json::parse(R"({"audit":"restricted","warn":"restricted"})"));
  // The webhook is entry 2 because pod security and the event rate limit come before it. The
  // allowTTL of 50 passes through unchanged, and the two values left unset are written as null
  // rather than dropped.
  EXPECT_EQ(At(doc, {"plugins", size_t{2}, "configuration", "imagePolicy"}),
            json::parse(R"({"kubeConfigFile":"/etc/kubernetes/image-policy-webhook.yaml","allowTTL":50,
                            "denyTTL":null,"retryBackoff":null,"defaultAllow":false})"));
  // The document names the kubeconfig file by path and holds no credentials, so the client key in
  // the spec must not turn up in it.
  EXPECT_EQ(text->find("S3CR3T"), std::string::npos);

  // Reuses the record with the version blanked. The error nests two messages, the outer one
  // showing the pod security settings as {} because none were set in this test.
  object.cpVersion = "";
  EXPECT_EQ(ErrorText(calculateAdmissionControlConfig(Context{}, object))
                .rfind("[calculateAdmissionControlConfig] failed to calcute podSecurityStandardAdmissionPlugin, "
                       "object.cpVersion  object.podSecurityStandard :{}: [podSecurityStandardAdmissionPlugin] parse "
                       "control plane version cpVersion :: ",
                       0),
            0u);
}

// The patches in catalogue order: "Pure Patches", the volume group, the file group.
Status RunAdmissionPatches(api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars) {
  // The list's order is visible in the results: volumes and files are appended as each patch runs,
  // so the expected arrays in the tests below depend on it. A patch moved here needs its entries
  // moved there too.
  for (auto patch : {PatchPodSecurityStandardAPIServerExtraArgs, PatchAdmissionPluginsAPIServerExtraArgs,
                     PatchEventRateLimitConfAPIServerVolumes, PatchPodSecurityStandardAPIServerVolumes,
                     PatchImagePolicyWebhookKubeAdmConfigFiles, PatchEventRateLimitConfKubeadmConfigFiles,
                     PatchPodSecurityStandardKubeadmConfigFiles}) {
    // Stops at the first failure and hands that error back. Changes made by earlier patches stay
    // in the template, since nothing is rolled back here.
    if (auto s = patch(Context{}, tpl, vars, testing::kHolder); !s) return s;
  }
  return Ok();
}

// Builds the expected JSON of one mounted file, with the same path on the host and in the
// container. Type "File" makes Kubernetes require that the file already exists on the host, so
// each volume depends on a file patch writing the same path.
json::value Volume(std::string_view name, std::string_view path) {
  return json::object{
      {"name", name}, {"hostPath", path}, {"mountPath", path}, {"readOnly", true}, {"pathType", "File"}};
}

TEST(AdmissionPatchesTest, EventRateLimitPodSecurityAndWebhook) {
  json::value doc = KcpTemplate();
  // The wrapper edits doc's own object in place. That is why the checks read doc after the patches
  // ran, and why doc must outlive tpl.
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  const VariableMap vars =
      WithVersion("v1.28.7", {{"eventRateLimitConf", R"("ZXZlbnQtY29uZg==")"},
                              {"podSecurityStandard", R"({"deactivated":false})"},
                              {"apiServerExtraArgs", R"({"enable-admission-plugins":"NodeRestriction"})"},
                              {"security", R"({"imagePolicy":{"pullAlways":true,"webhook":{"enabled":true,"spec":{
                      "server":"https://policy.example","caCert":"Q0E=","clientCert":"Q0VSVA==","clientKey":"S0VZ"}}}})"}});
  ASSERT_TRUE(RunAdmissionPatches(tpl, vars));

  const json::value api_server = APIServer(doc);
  // The starting list "NodeRestriction" comes from the apiServerExtraArgs variable, and three
  // names are appended to it. The configuration file argument is set by the pod security patch,
  // although the event rate limit and the webhook alone would also have asked for it.
  EXPECT_EQ(api_server.at("extraArgs"),
            json::parse(R"({"admission-control-config-file":"/etc/kubernetes/admission-control-config.yaml",
              "enable-admission-plugins":"NodeRestriction,EventRateLimit,AlwaysPullImages,ImagePolicyWebhook"})"));
  // Array comparison is sensitive to order: event-conf is first because its patch runs before the
  // pod security one, and the webhook's volume comes last.
  EXPECT_EQ(api_server.at("extraVolumes"),
            (json::array{Volume("event-conf", "/etc/kubernetes/eventConfig.yaml"),
                         Volume("admin-control-conf", "/etc/kubernetes/admission-control-config.yaml"),
                         Volume("image-policy-webhook-kube-config", "/etc/kubernetes/image-policy-webhook.yaml")}));

  const json::value files = At(KcpSpec(doc), {"files"});
  // The webhook patch runs first in the file group and adds four files, so the event configuration
  // lands at index 4 and the admission configuration at index 5, the positions used below.
  EXPECT_EQ(FilePaths(files), (std::vector<std::string>{
                                  "/etc/kubernetes/image-policy-webhook.yaml",
                                  "/etc/kubernetes/pki/image-policy-service-ca.crt",
                                  "/etc/kubernetes/pki/image-policy-service-client.crt",
                                  "/etc/kubernetes/pki/image-policy-service-client.key",
                                  "/etc/kubernetes/eventConfig.yaml",
                                  "/etc/kubernetes/admission-control-config.yaml",
                              }));
  // The Base64 text is passed on undecoded with "encoding" set, which leaves the decoding to the
  // node.
  EXPECT_EQ(
      At(files, {size_t{4}}),
      json::parse(R"({"path":"/etc/kubernetes/eventConfig.yaml","encoding":"base64","content":"ZXZlbnQtY29uZg=="})"));
  const json::value admission = At(files, {size_t{5}});
  EXPECT_EQ(admission.as_object().size(), 2u);  // path and content only
  const json::value config = ParseYaml(admission.at("content").as_string());
  // Entry 0 is the pod security plug-in, so the two optional plug-ins follow at 1 and 2.
  EXPECT_EQ(At(config, {"plugins", size_t{1}, "name"}), "EventRateLimit");
  EXPECT_EQ(At(config, {"plugins", size_t{2}, "name"}), "ImagePolicyWebhook");
}

// AlwaysPullImages needs no configuration of its own, so no configuration file, volume or argument
// pointing to one may appear.
TEST(AdmissionPatchesTest, PullAlwaysOnlyChangesTheArgumentList) {
  json::value doc = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  LogCapture logs;
  // The version is still needed although no pod security is set: the three pod security patches
  // work out the decision before they can skip, and fail without it.
  ASSERT_TRUE(
      RunAdmissionPatches(tpl, WithVersion("v1.28.7", {{"security", R"({"imagePolicy":{"pullAlways":true}})"}})));
  // Compares the whole API server object, so an unexpected "extraVolumes" key would fail the test,
  // even with an empty list.
  EXPECT_EQ(APIServer(doc),
            json::parse(R"({"extraArgs":{"enable-admission-plugins":"NodeRestriction,AlwaysPullImages"}})"));
  // Null means that the "files" key was never created; a patch that skips must not leave an empty
  // list behind.
  EXPECT_TRUE(At(KcpSpec(doc), {"files"}).is_null());
  for (std::string_view skip :
       {"[PatchPodSecurityStandardApiServerExtraArgs] podSecurityStandard patch not enable, so skip",
        "[PatchPodSecurityStandardAPIServerVolumes] podSecurityStandard patch not enable, so skip",
        "[PatchPodSecurityStandardKubeadmConfigFiles] podSecurityStandard patch not enable, so skip",
        "variable eventRateLimitConf not found, holderRef: "}) {
    EXPECT_TRUE(logs.Contains(skip)) << skip;
  }
}

// Pod security admission is on by default in kube-apiserver, so it needs the configuration file
// but no entry in "enable-admission-plugins". The event rate limit here is a quoted empty text,
// which must count as not set once its quotes are stripped.
TEST(AdmissionPatchesTest, PodSecurityAloneLeavesThePluginListAlone) {
  json::value doc = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  ASSERT_TRUE(RunAdmissionPatches(tpl, WithVersion("v1.24.0", {{"podSecurityStandard", R"({"deactivated":false})"},
                                                               {"eventRateLimitConf", R"("")"}})));
  EXPECT_EQ(APIServer(doc).at("extraArgs"),
            json::parse(R"({"admission-control-config-file":"/etc/kubernetes/admission-control-config.yaml"})"));
  EXPECT_EQ(APIServer(doc).at("extraVolumes"),
            (json::array{Volume("admin-control-conf", "/etc/kubernetes/admission-control-config.yaml")}));
  const json::value config = ParseYaml(At(KcpSpec(doc), {"files", size_t{0}, "content"}).as_string());
  // A single plug-in shows that the empty event rate limit was left out of the document as well as
  // out of the volumes.
  EXPECT_EQ(At(config, {"plugins"}).as_array().size(), 1u);
}

// The event rate limit is set so that there would be a plug-in to add. The patch must still
// succeed, and must not create the missing cluster configuration. No version is given because this
// patch does not ask for the pod security decision.
TEST(AdmissionPatchesTest, WithoutClusterConfigurationThePluginListIsSkipped) {
  json::value doc = json::parse(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"files":[]}}}}})");
  const json::value before = doc;
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  LogCapture logs;
  ASSERT_TRUE(
      PatchAdmissionPluginsAPIServerExtraArgs(Context{}, tpl, {{"eventRateLimitConf", R"("eA==")"}}, testing::kHolder));
  EXPECT_EQ(doc, before);
  EXPECT_TRUE(logs.Contains(
      "[PatchAdmissionPluginsApiServerExtraArgs] ClusterConfiguration is nil, skipping admission plugin patch"));
}

TEST(AdmissionPatchesTest, Failures) {
  json::value doc = KcpTemplate();
  const json::value before = doc;
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());

  // Without a control-plane version the pod security patches fail, whatever is set.
  struct PatchCase {
    // A pointer to the patch next to the start of its error, so that one loop can check that each
    // patch puts its own context in front of the shared decision error.
    KcpPatchFunc patch;
    std::string prefix;
  };
  const PatchCase cases[] = {
      {PatchPodSecurityStandardAPIServerExtraArgs,
       "PatchPodSecurityStandardApiServerExtraArgs, check if PodSecurityStandard enabled failed: "},
      {PatchPodSecurityStandardAPIServerVolumes,
       "PatchPodSecurityStandardAPIServerVolumes, check if PodSecurityStandard enabled failed: "},
      {PatchPodSecurityStandardKubeadmConfigFiles,
       "PatchPodSecurityStandardKubeadmConfigFiles, check if PodSecurityStandard enabled failed: "},
  };
  for (const PatchCase& c : cases) {
    // The expected text is the patch's prefix joined to the inner error, so a change in the
    // decision's wording shows up for all three patches at once.
    EXPECT_EQ(ErrorText(c.patch(Context{}, tpl, {}, testing::kHolder))
                  .rfind(c.prefix + "[IsPodSecurityStandardPatchEnabled] parse control plane version cpVersion :: ", 0),
              0u)
        << c.prefix;
  }

  LogCapture logs;
  // "on" is a string where a boolean belongs, so decoding fails while the key is part of the raw
  // text. The key must be missing from the returned error and from the log line, as the two are
  // produced separately.
  const std::string security_error = ErrorText(PatchAdmissionPluginsAPIServerExtraArgs(
      Context{}, tpl, {{"security", R"({"imagePolicy":{"webhook":{"enabled":"on","spec":{"clientKey":"S3CR3T"}}}})"}},
      testing::kHolder));
  EXPECT_EQ(security_error.rfind("unmarshal security variable, raws :", 0), 0u) << security_error;
  EXPECT_EQ(security_error.find("S3CR3T"), std::string::npos);
  EXPECT_TRUE(logs.Contains("[PatchAdmissionPluginsApiServerExtraArgs] failed to unmarshal variable security"));
  EXPECT_FALSE(logs.Contains("S3CR3T"));

  EXPECT_EQ(ErrorText(PatchAdmissionPluginsAPIServerExtraArgs(Context{}, tpl, {{"apiServerExtraArgs", "[]"}},
                                                              testing::kHolder))
                .rfind("unmarshal apiServerExtraArgs variable, raws :[]: ", 0),
            0u);
  // Checked once after five failing calls on the same template, so a partial write by any of them
  // would show.
  EXPECT_EQ(doc, before);
}

// Values that kube-apiserver or cloud-init would not read are refused by every
// patch that writes them, and nothing is written.
TEST(AdmissionPatchesTest, ValuesTheNodeCannotRead) {
  struct Case {
    std::string name;
    VariableMap vars;
    std::vector<KcpPatchFunc> patches;
    std::string want;
  };
  // These three share one decision, and each must refuse bad values by itself. If one let them
  // through, the API server could be given an argument or a volume for a file that was never
  // written.
  const std::vector<KcpPatchFunc> pod_security = {PatchPodSecurityStandardAPIServerExtraArgs,
                                                  PatchPodSecurityStandardAPIServerVolumes,
                                                  PatchPodSecurityStandardKubeadmConfigFiles};
  const std::vector<KcpPatchFunc> event_rate_limit = {PatchEventRateLimitConfAPIServerVolumes,
                                                      PatchEventRateLimitConfKubeadmConfigFiles};
  // The index in a namespace error points at the first bad entry: "team-a" passes at 0, so "a: b"
  // is reported as [1]. Pod security versions take a minor release only, which is why "v1.28.1" is
  // refused although it is a valid Kubernetes version.
  const Case cases[] = {
      {"enforce version without v",
       WithVersion("v1.28.7", {{"podSecurityStandard", R"({"deactivated":false,"enforceVersion":"1.28"})"}}),
       pod_security,
       "invalid podSecurityStandard variable: enforceVersion \"1.28\" must be \"latest\" or v1.N (such as v1.28)"},
      {"warn version with a patch number",
       WithVersion("v1.28.7", {{"podSecurityStandard", R"({"deactivated":false,"warnVersion":"v1.28.1"})"}}),
       pod_security,
       "invalid podSecurityStandard variable: warnVersion \"v1.28.1\" must be \"latest\" or v1.N (such as v1.28)"},
      {"exempt namespace that is no DNS label",
       WithVersion("v1.28.7",
                   {{"podSecurityStandard", R"({"deactivated":false,"exemptions":{"namespaces":["team-a","a: b"]}})"}}),
       pod_security,
       "invalid podSecurityStandard variable: exemptions.namespaces[1] is not a namespace name (a DNS label: at most "
       "63 lower-case letters, digits or '-', starting and ending with a letter or digit)"},
      {"empty exempt namespace",
       WithVersion("v1.28.7", {{"podSecurityStandard", R"({"deactivated":false,"exemptions":{"namespaces":[""]}})"}}),
       pod_security, "invalid podSecurityStandard variable: exemptions.namespaces[0] is not a namespace name"},
      {"event rate limit as YAML", WithVersion("v1.28.7", {{"eventRateLimitConf", R"("kind: Configuration")"}}),
       event_rate_limit, "invalid eventRateLimitConf variable: is not standard Base64 text"},
  };
  for (const Case& c : cases) {
    for (KcpPatchFunc patch : c.patches) {
      // Each patch gets a new template, so the comparison with "before" concerns that patch alone.
      json::value doc = KcpTemplate();
      const json::value before = doc;
      api::KubeadmControlPlaneTemplate tpl(doc.as_object());
      // Looks for the text anywhere in the error, because each patch puts its own prefix in front.
      // The patch runs a second time only when the check fails, to show the actual error.
      EXPECT_EQ(ErrorText(patch(Context{}, tpl, c.vars, testing::kHolder)).find(c.want) != std::string::npos, true)
          << c.name << ": " << ErrorText(patch(Context{}, tpl, c.vars, testing::kHolder));
      EXPECT_EQ(doc, before) << c.name;
    }
  }
  // "latest", v1.N and an empty text (the default) are fine.
  json::value doc = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  // The two raw strings are joined into one JSON text. The namespace "0x" is included because a
  // DNS label may start with a digit.
  EXPECT_TRUE(PatchPodSecurityStandardKubeadmConfigFiles(
      Context{}, tpl,
      WithVersion("v1.28.7",
                  {{"podSecurityStandard",
                    R"({"deactivated":false,"enforceVersion":"latest","auditVersion":"v1.30","warnVersion":"",)"
                    R"("exemptions":{"namespaces":["team-a","0x"]}})"}}),
      testing::kHolder));
}

}  // namespace
}  // namespace orlan::patches::security
