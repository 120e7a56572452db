// The files the API server's image policy webhook plug-in reads: a kubeconfig
// naming the policy service, and the service CA, client certificate and key.
#include <fmt/format.h>

#include "api/codec.hpp"
#include "helpers/variables.hpp"
#include "patches/security/internal.hpp"
#include "patches/security/masking.hpp"
#include "patches/security/security.hpp"
#include "util/yaml.hpp"

namespace orlan::patches::security {
namespace {

namespace v1 = api::v1alpha1;

// Serves as the name of the cluster, the user, the context and the current context. These entries
// find each other by name, so a single constant keeps the references intact.
constexpr std::string_view kServiceName = "image-policy-service";

// A client configuration in the layout of the Kubernetes client libraries'
// writer: keys in alphabetical order, clusters, contexts and users as named
// lists. Certificates and key are referenced by path, never embedded.
json::object WebhookKubeConfig(std::string_view server) {
  // The current context joins the cluster, which has the server and its CA, to the user, which has
  // the client certificate and key. The three paths must match those that
  // PrePareImagePolicyWebhookKubeadmConfigFile gives its files.
  return json::object{
      {"apiVersion", "v1"},
      {"clusters",
       json::array{json::object{
           {"cluster", json::object{{"certificate-authority", kImagePolicyServiceCAPath}, {"server", server}}},
           {"name", kServiceName}}}},
      {"contexts",
       json::array{json::object{{"context", json::object{{"cluster", kServiceName}, {"user", kServiceName}}},
                                {"name", kServiceName}}}},
      {"current-context", kServiceName},
      {"kind", "Config"},
      {"preferences", json::object()},
      {"users",
       json::array{json::object{{"name", kServiceName},
                                {"user", json::object{{"client-certificate", kImagePolicyServiceClientCertPath},
                                                      {"client-key", kImagePolicyServiceClientKeyPath}}}}}},
  };
}

// Expects content that is base64 already and only labels it so; nothing is encoded here.
// Permissions stay empty unless the caller gives them.
api::File Base64File(std::string_view path, const std::string& content, std::string_view permissions = {}) {
  api::File f;
  f.path = path;
  f.encoding = "base64";
  f.permissions = permissions;
  f.content = content;
  return f;
}

}  // namespace

// Returns four files or an error, never a partial set. The required fields are tested in a fixed
// order and the first missing one is reported; only their presence is tested, and the dereferences
// below depend on that.
Result<std::vector<api::File>> PrePareImagePolicyWebhookKubeadmConfigFile(const std::optional<v1::WebhookSpec>& spec) {
  if (!spec) return Fail("unable PrePareImagePolicyWebhookKubeadmConfigFile, webhookSpec is nil");
  if (!spec->server) {
    return Fail(
        "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the "
        "file/etc/kubernetes/image-policy-webhook.yaml, because webhookSpec.Server is nil.");
  }
  if (!spec->caCert) {
    return Fail(
        "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the "
        "file/etc/kubernetes/pki/image-policy-service-ca.crt, because webhookSpec.CaCert is nil.");
  }
  if (!spec->clientCert) {
    return Fail(
        "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the "
        "file/etc/kubernetes/pki/image-policy-service-client.crt, because webhookSpec.ClientCert is nil.");
  }
  if (!spec->clientKey) {
    return Fail(
        "[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare the file "
        "/etc/kubernetes/pki/image-policy-service-client.key, because webhookSpec.ClientKey is nil.");
  }

  // Kept in a variable because the error text prints it as well. It holds just the server and file
  // paths, so it is printed whole, while the spec with the key material is masked.
  const json::object config = WebhookKubeConfig(*spec->server);
  auto kubeconfig = yaml::Emit(config);
  if (!kubeconfig) {
    return FailWrap(fmt::format("[PrePareImagePolicyWebhookKubeadmConfigFile] Unable to Prepare "
                                "/etc/kubernetes/image-policy-webhook.yaml file, because an error occurred when "
                                "marshaling the kubeconfig. config {} webhookSpec :{}",
                                ToJson(config), MaskedWebhookSpecJson(*spec)),
                    std::move(kubeconfig.error()));
  }

  // The kubeconfig is generated here as plain text, so it has no encoding, whereas the other three
  // files come from the variable in base64.
  api::File config_file;
  config_file.path = kImagePolicyWebhookKubeConfigPath;
  config_file.content = std::move(*kubeconfig);
  return std::vector<api::File>{
      std::move(config_file),
      Base64File(kImagePolicyServiceCAPath, *spec->caCert),
      Base64File(kImagePolicyServiceClientCertPath, *spec->clientCert),
      // Only root (the API server) may read the private key.
      Base64File(kImagePolicyServiceClientKeyPath, *spec->clientKey, "0600"),
  };
}

// Adds the webhook's files to the nodes. An absent security variable or a disabled webhook skips
// the patch successfully; a variable that can't be read or decoded, or an incomplete spec, is an
// error.
Status PatchImagePolicyWebhookKubeAdmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference&) {
  auto raw = helpers::GetVariable(vars, "security");
  if (!raw) {
    ctx.logger.Error(raw.error(), "could not set imagePolicyWebhook");
    return FailWrap("could not set imagePolicyWebhook", std::move(raw.error()));
  }
  if (!raw->has_value()) {
    ctx.logger.Info("[PatchImagePolicyWebhookKubeAdmConfigFiles] variable security not found, so skip patch");
    return Ok();
  }
  ORLAN_ASSIGN_OR_RETURN(const auto& security, helpers::DecodeVariableText<v1::Security>(vars, "security", **raw),
                         "unmarshal security");

  // Also guarantees that `imagePolicy` and `webhook` are set for the dereference that follows.
  if (!WebhookEnabled(security)) {
    ctx.logger.Info("security not enable, so will not patch imagePolicyWebhook.",
                    {{"security", MaskedSecurityJson(security)}});
    return Ok();
  }

  // `spec` may still be missing at this point, and that fails here, although
  // imagePolicyWebhookAdmissionPlugin accepts the same input and writes null settings.
  auto files = PrePareImagePolicyWebhookKubeadmConfigFile(security.imagePolicy->webhook->spec);
  if (!files) {
    static constexpr std::string_view kFailure =
        "[PatchImagePolicyWebhookKubeAdmConfigFiles] Error when preparing image policy webhook kubeadmConfig files.";
    ctx.logger.Error(files.error(), kFailure);
    return FailWrap(kFailure, std::move(files.error()));
  }
  // The variable, its raw text and the prepared files can all carry the client key, so each goes
  // through its own masking function before it is logged.
  ctx.logger.Info("[PatchImagePolicyWebhookKubeAdmConfigFiles] Setting imagePolicyWebhook for KubeadmConfig files.",
                  {{"security", MaskedSecurityJson(security)},
                   {"files", MaskedFilesJson(*files)},
                   {"securityVariable", MaskedRawSecurity(**raw)}});
  // Comes last, after every step that can return an error, so a failed patch leaves the template
  // without any of these files.
  tpl.MutableSpec().AppendFiles(*files);
  return Ok();
}

}  // namespace orlan::patches::security
