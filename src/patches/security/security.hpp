// Admission control of the control plane's API server: the admission plug-in
// list, the admission configuration file (pod security, event rate limit and
// image policy webhook plug-ins) with its volumes, the event rate limit file,
// and the files the image policy webhook plug-in needs.
//
// The webhook's client key is a secret: no log line or error text of this
// family shows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/orlan_types.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::patches::security {

// Node paths shared by the admission configuration, the volumes and the files.
inline constexpr std::string_view kAdmissionControlConfigPath = "/etc/kubernetes/admission-control-config.yaml";
inline constexpr std::string_view kEventRateLimitConfigPath = "/etc/kubernetes/eventConfig.yaml";
inline constexpr std::string_view kImagePolicyWebhookKubeConfigPath = "/etc/kubernetes/image-policy-webhook.yaml";
inline constexpr std::string_view kImagePolicyServiceCAPath = "/etc/kubernetes/pki/image-policy-service-ca.crt";
inline constexpr std::string_view kImagePolicyServiceClientCertPath =
    "/etc/kubernetes/pki/image-policy-service-client.crt";
inline constexpr std::string_view kImagePolicyServiceClientKeyPath =
    "/etc/kubernetes/pki/image-policy-service-client.key";

// What the pod security decision read from the variables: the security and pod
// security records (empty when the variables are absent), the event rate limit
// text (empty when absent) and the control plane's version text.
struct PodSecurityStandardObject {
  api::v1alpha1::Security security;
  api::v1alpha1::PodSecurityStandard podSecurityStandard;
  std::string eventRatelimit;
  std::string cpVersion;
};

// One entry of the admission configuration's plug-in list, already in its
// document form: name, optional path, optional configuration.
struct AdmissionPluginConfiguration {
  std::string name;
  std::string path;
  std::optional<json::value> configuration;

  static constexpr auto JsonFields() {
    return api::JsonRecord<AdmissionPluginConfiguration>(
        "AdmissionPluginConfiguration", api::Field("name", &AdmissionPluginConfiguration::name),
        api::Field("path", &AdmissionPluginConfiguration::path),
        api::Field("configuration", &AdmissionPluginConfiguration::configuration));
  }
  json::object ToJson() const { return api::RecordObject(*this); }
};

// ---- Decisions and documents ----

// Whether the admission configuration is needed: pod security explicitly not
// deactivated on a 1.24.0 or later control plane, an event rate limit, or an
// enabled image policy webhook. Fails when a variable does not decode or the
// control plane's version does not parse (also when it is missing).
// The decision is made once per variable map and read in place (valid while
// the map is); each call logs it.
ResultRef<std::pair<bool, PodSecurityStandardObject>> IsPodSecurityStandardPatchEnabled(const Context& ctx,
                                                                                        const VariableMap& vars);
ResultRef<std::pair<bool, PodSecurityStandardObject>> IsPodSecurityStandardPatchEnabled(const Context& ctx,
                                                                                        VariableMap&& vars) = delete;

// The "PodSecurity" plug-in: exempt namespaces (kube-system and orlan-system
// from 1.24.0 on, then the given ones) and defaults (audit and warn
// "restricted" unless given). Fails when the version does not parse.
Result<AdmissionPluginConfiguration> podSecurityStandardAdmissionPlugin(const Context& ctx, std::string_view cp_version,
                                                                        const api::v1alpha1::PodSecurityStandard& pss);

// The "ImagePolicyWebhook" plug-in when the webhook is enabled, else nothing.
std::optional<AdmissionPluginConfiguration> imagePolicyWebhookAdmissionPlugin(const Context& ctx,
                                                                              const api::v1alpha1::Security& security);

// The admission configuration YAML: PodSecurity, then EventRateLimit (when an
// event rate limit is set), then ImagePolicyWebhook (when enabled).
Result<std::string> calculateAdmissionControlConfig(const Context& ctx, const PodSecurityStandardObject& object);

// The value of enable-admission-plugins: the variable's own list (or
// "NodeRestriction") with EventRateLimit, AlwaysPullImages and
// ImagePolicyWebhook appended when wanted and not already in the text.
std::string calculateAdmissionPlugins(const api::v1alpha1::Security& security,
                                      const std::optional<api::v1alpha1::APIServerExtraArgs>& api_server_extra_args,
                                      std::string_view event_rate_limit);

// The four files of the image policy webhook: its kubeconfig, the service CA,
// the client certificate and the client key ("0600"). Fails when the
// webhook settings, its server, CA, client certificate or client key is missing.
Result<std::vector<api::File>> PrePareImagePolicyWebhookKubeadmConfigFile(
    const std::optional<api::v1alpha1::WebhookSpec>& spec);

// ---- Patches of the control-plane template ----

// admission-control-config-file when the admission configuration is needed.
Status PatchPodSecurityStandardAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference& holder);

// enable-admission-plugins when an event rate limit, pull-always or the webhook
// is set; skipped when the template has no clusterConfiguration.
Status PatchAdmissionPluginsAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                               const VariableMap& vars, const runtime::HolderReference& holder);

// The API server volume "event-conf" when an event rate limit is set.
Status PatchEventRateLimitConfAPIServerVolumes(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                               const VariableMap& vars, const runtime::HolderReference& holder);

// The API server volumes of the admission configuration and, with the webhook
// enabled, of the webhook's kubeconfig.
Status PatchPodSecurityStandardAPIServerVolumes(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                const VariableMap& vars, const runtime::HolderReference& holder);

// The node file of the event rate limit configuration (base64, as given).
Status PatchEventRateLimitConfKubeadmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference& holder);

// The node file of the admission configuration.
Status PatchPodSecurityStandardKubeadmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference& holder);

// The image policy webhook's kubeconfig, CA, client certificate and client key
// files when the webhook is enabled.
Status PatchImagePolicyWebhookKubeAdmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference& holder);

}  // namespace orlan::patches::security
