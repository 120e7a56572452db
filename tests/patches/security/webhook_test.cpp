// The image policy webhook's files: the webhook spec checks, the kubeconfig,
// the patch, and the client key kept out of every log line and error.
#include <gtest/gtest.h>

#include "patches/security/security.hpp"
#include "support/fixture.hpp"
#include "support/golden.hpp"
#include "support/yaml_reader.hpp"

namespace orlan::patches::security {
namespace {

using testing::At;
using testing::ErrorText;
using testing::FilePaths;
using testing::KcpSpec;
using testing::KcpTemplate;
using testing::LogCapture;
using testing::ParseYaml;
namespace v1 = api::v1alpha1;

// Fills the four members that the file builder insists on, so a test can blank one and know that
// this one caused the error. The optional settings, such as the TTLs, stay unset.
v1::WebhookSpec FullSpec() {
  v1::WebhookSpec spec;
  spec.server = "https://policy.example:8443/review";
  spec.caCert = "Q0EtUEVN";
  spec.clientCert = "Q0VSVC1QRU0=";
  spec.clientKey = "S0VZLVBFTQ==";
  return spec;
}

// Removes one member at a time from an otherwise complete spec, so each error is tied to a single
// missing value. Messages are compared in full, spacing included.
TEST(PrePareImagePolicyWebhookKubeadmConfigFileTest, ChecksInOrder) {
  EXPECT_EQ(ErrorText(PrePareImagePolicyWebhookKubeadmConfigFile(std::nullopt)),
            "unable PrePareImagePolicyWebhookKubeadmConfigFile, webhookSpec is nil");
  struct Case {
    // A pointer to the member under test, which lets the loop below clear and refill any of the
    // four through spec.*c.member.
    std::optional<std::string> v1::WebhookSpec::*member;
    std::string want;
  };
  const Case cases[] = {
      {&v1::WebhookSpec::server,
       "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the "
       "file/etc/kubernetes/image-policy-webhook.yaml, "
       "because webhookSpec.Server is nil."},
      {&v1::WebhookSpec::caCert,
       "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the "
       "file/etc/kubernetes/pki/image-policy-service-ca.crt, because webhookSpec.CaCert is nil."},
      {&v1::WebhookSpec::clientCert,
       "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the "
       "file/etc/kubernetes/pki/image-policy-service-client.crt, because webhookSpec.ClientCert is nil."},
      {&v1::WebhookSpec::clientKey,
       "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the file "
       "/etc/kubernetes/pki/image-policy-service-client.key, because webhookSpec.ClientKey is nil."},
  };
  for (const Case& c : cases) {
    v1::WebhookSpec spec = FullSpec();
    // Unset and empty are different states: nullopt is refused here, while the same member set to
    // an empty text is accepted a few lines further down.
    spec.*c.member = std::nullopt;
    EXPECT_EQ(ErrorText(PrePareImagePolicyWebhookKubeadmConfigFile(spec)), c.want);
    // An empty text is present and passes.
    spec.*c.member = "";
    EXPECT_TRUE(PrePareImagePolicyWebhookKubeadmConfigFile(spec)) << c.want;
  }
}

TEST(PrePareImagePolicyWebhookKubeadmConfigFileTest, FourFilesAndTheKubeconfig) {
  auto files = PrePareImagePolicyWebhookKubeadmConfigFile(FullSpec());
  ASSERT_TRUE(files) << files.error().message();
  // Has to stop the test on a wrong count, because the code below reads elements of both got and
  // *files by index.
  ASSERT_EQ(files->size(), 4u);
  json::array got;
  for (const auto& f : *files) got.emplace_back(f.ToJson());
  // The kubeconfig's content is compared parsed, below.
  got[0].as_object().erase("content");
  // Optional keys appear only when they carry something: the kubeconfig is plain text and has no
  // "encoding", and the client key alone has "permissions", 0600, so that just its owner can read
  // it.
  EXPECT_EQ(json::value(got), json::parse(R"([
    {"path":"/etc/kubernetes/image-policy-webhook.yaml"},
    {"path":"/etc/kubernetes/pki/image-policy-service-ca.crt","encoding":"base64","content":"Q0EtUEVN"},
    {"path":"/etc/kubernetes/pki/image-policy-service-client.crt","encoding":"base64","content":"Q0VSVC1QRU0="},
    {"path":"/etc/kubernetes/pki/image-policy-service-client.key","permissions":"0600","encoding":"base64",
     "content":"S0VZLVBFTQ=="}])"));

  // A reference into the vector held by files, so files must stay alive and unchanged while it is
  // in use.
  const std::string& kubeconfig = (*files)[0].content;
  // The expected document comes from a golden file with the server address filled in. Comparing
  // parsed values keeps the check independent of quoting and layout.
  EXPECT_EQ(ParseYaml(kubeconfig), json::parse(testing::FillGolden("image-policy-webhook-kubeconfig.json",
                                                                   {{"server", "https://policy.example:8443/review"}})))
      << kubeconfig;
  // Keys in alphabetical order, as the client libraries write them; nothing embedded.
  EXPECT_EQ(kubeconfig.rfind("apiVersion: v1\nclusters:\n", 0), 0u) << kubeconfig;
  // Searches for the first characters of the client key's text. The kubeconfig must refer to the
  // key by file path and not contain it.
  EXPECT_EQ(kubeconfig.find("S0VZ"), std::string::npos);

  // An empty server must reach the kubeconfig as an empty string, not be dropped or turned into
  // null.
  v1::WebhookSpec empty_server = FullSpec();
  empty_server.server = "";
  auto with_empty = PrePareImagePolicyWebhookKubeadmConfigFile(empty_server);
  ASSERT_TRUE(with_empty);
  EXPECT_EQ(At(ParseYaml((*with_empty)[0].content), {"clusters", size_t{0}, "cluster", "server"}), "");
}

TEST(PatchImagePolicyWebhookKubeAdmConfigFilesTest, SkipsUnlessEnabled) {
  const json::value before = KcpTemplate();
  struct Case {
    std::string security;  // "" = absent
    std::string log;
  };
  // The disabled case has a complete spec, so the enabled flag is the one thing that keeps the
  // files out. It also puts a key within reach of the log lines written on the way to the skip.
  const Case cases[] = {
      {"", "[PatchImagePolicyWebhookKubeAdmConfigFiles] variable security not found, so skip patch"},
      {R"({"imagePolicy":{"webhook":{"enabled":false,"spec":{"server":"s","caCert":"c","clientCert":"c",
          "clientKey":"S3CR3T-DISABLED"}}}})",
       "security not enable, so will not patch imagePolicyWebhook."},
  };
  for (const Case& c : cases) {
    json::value doc = before;
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    VariableMap vars;
    // Leaves the variable out of the map altogether for the first case, since a variable present
    // with an empty text would be a different input.
    if (!c.security.empty()) vars["security"] = c.security;
    LogCapture logs;
    ASSERT_TRUE(PatchImagePolicyWebhookKubeAdmConfigFiles(Context{}, tpl, vars, testing::kHolder));
    EXPECT_EQ(doc, before);
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    EXPECT_FALSE(logs.Contains("S3CR3T")) << logs.Text();
  }
}

TEST(PatchImagePolicyWebhookKubeAdmConfigFilesTest, AppendsTheFilesWithoutShowingTheKey) {
  json::value doc = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  // Puts one file into the template beforehand, so the test can tell appending from replacing.
  api::KubeadmConfigSpec(doc.at_pointer("/spec/template/spec/kubeadmConfigSpec").as_object())
      .AppendFiles({api::File{"/etc/existing", "", "", "", false, "x"}});
  // Quotes written escaped, as some clients send them; the key's name spelled with an escape.
  const VariableMap vars = {{"security", R"({\"imagePolicy\":{\"webhook\":{\"enabled\":true,\"spec\":{
      \"server\":\"https://policy\",\"caCert\":\"Q0E=\",\"clientCert\":\"Q0VSVA==\",
      \"client\u004bey\":\"S3CR3T-KEY-MARKER\"}}}})"}};
  LogCapture logs;
  ASSERT_TRUE(PatchImagePolicyWebhookKubeAdmConfigFiles(Context{}, tpl, vars, testing::kHolder));
  // The existing file keeps index 0 and the four webhook files follow, which puts the client key
  // at index 4.
  const json::value files = At(KcpSpec(doc), {"files"});
  EXPECT_EQ(FilePaths(files), (std::vector<std::string>{"/etc/existing", "/etc/kubernetes/image-policy-webhook.yaml",
                                                        "/etc/kubernetes/pki/image-policy-service-ca.crt",
                                                        "/etc/kubernetes/pki/image-policy-service-client.crt",
                                                        "/etc/kubernetes/pki/image-policy-service-client.key"}));
  EXPECT_EQ(At(files, {size_t{4}, "content"}), "S3CR3T-KEY-MARKER");
  EXPECT_TRUE(
      logs.Contains("[PatchImagePolicyWebhookKubeAdmConfigFiles] Setting imagePolicyWebhook for KubeadmConfig files."));
  EXPECT_TRUE(logs.Contains("https://policy"));  // the record is shown, only the key is masked
  // Searches for the start of the marker rather than the whole of it, so a shortened key in the
  // log also fails.
  EXPECT_FALSE(logs.Contains("S3CR3T")) << logs.Text();
}

TEST(PatchImagePolicyWebhookKubeAdmConfigFilesTest, Failures) {
  json::value doc = KcpTemplate();
  const json::value before = doc;
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  LogCapture logs;

  // The webhook is enabled but its spec lacks the client key. The builder's error is passed on
  // behind the patch's own prefix, and the three files that could have been built are not written.
  const std::string missing_key = ErrorText(PatchImagePolicyWebhookKubeAdmConfigFiles(
      Context{}, tpl,
      {{"security",
        R"({"imagePolicy":{"webhook":{"enabled":true,"spec":{"server":"s","caCert":"c","clientCert":"c"}}}})"}},
      testing::kHolder));
  EXPECT_EQ(
      missing_key,
      "[PatchImagePolicyWebhookKubeAdmConfigFiles] Error when preparing image policy webhook kubeadmConfig files.: "
      "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the file "
      "/etc/kubernetes/pki/image-policy-service-client.key, because webhookSpec.ClientKey is nil.");

  // A number in place of the boolean makes decoding fail, with the key present in the text being
  // decoded.
  const std::string bad = ErrorText(PatchImagePolicyWebhookKubeAdmConfigFiles(
      Context{}, tpl, {{"security", R"({"imagePolicy":{"webhook":{"enabled":1,"spec":{"clientKey":"S3CR3T"}}}})"}},
      testing::kHolder));
  EXPECT_EQ(bad.rfind("unmarshal security: ", 0), 0u) << bad;
  EXPECT_EQ(bad.find("S3CR3T"), std::string::npos);
  EXPECT_FALSE(logs.Contains("S3CR3T"));
  // One comparison covers both failures, since they ran on the same template.
  EXPECT_EQ(doc, before);
}

TEST(ClientKeyTest, NoAdmissionPatchShowsTheKey) {
  // Every patch of the family, fed a complete webhook configuration and with
  // verbose logging, keeps the key out of its log lines.
  log::Configure({.verbosity = 10});
  json::value doc = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  const VariableMap vars = {
      {"builtin", R"({"controlPlane":{"version":"v1.30.0"}})"},
      {"podSecurityStandard", R"({"deactivated":false})"},
      {"eventRateLimitConf", R"("ZQ==")"},
      {"security", R"({"imagePolicy":{"pullAlways":true,"webhook":{"enabled":true,"spec":{"server":"s",
          "caCert":"c","clientCert":"c","clientKey":"S3CR3T-MARKER","allowTTL":5}}}})"}};
  // Set up after the verbosity is raised, so the patches run with the most detailed logging while
  // their lines are being captured.
  LogCapture logs;
  // The same seven patches in the same order as the admission tests use. They are listed again
  // because the helper there sits in an unnamed namespace and cannot be reached from this file.
  for (auto patch : {PatchPodSecurityStandardAPIServerExtraArgs, PatchAdmissionPluginsAPIServerExtraArgs,
                     PatchEventRateLimitConfAPIServerVolumes, PatchPodSecurityStandardAPIServerVolumes,
                     PatchImagePolicyWebhookKubeAdmConfigFiles, PatchEventRateLimitConfKubeadmConfigFiles,
                     PatchPodSecurityStandardKubeadmConfigFiles}) {
    ASSERT_TRUE(patch(Context{}, tpl, vars, testing::kHolder));
  }
  // Goes back to the default settings, as the logging configuration is shared with tests that run
  // later in the same process.
  log::Configure({});
  // Shows that log lines really were captured; with an empty log the next check would pass without
  // proving anything.
  EXPECT_TRUE(logs.Contains("IsPodSecurityStandardPatchEnabled"));
  EXPECT_FALSE(logs.Contains("S3CR3T")) << logs.Text();
  // The key must be in the patched document. This shows that the patches did handle it, so its
  // absence from the log is meaningful.
  EXPECT_NE(ToJson(doc).find("S3CR3T-MARKER"), std::string::npos);
}

}  // namespace
}  // namespace orlan::patches::security
