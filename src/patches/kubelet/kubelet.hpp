// Kubelet command-line arguments (kubeletExtraArgs) of control-plane and worker
// nodes: the system's defaults for cipher suites, cloud provider and TLS, and
// the removal of pod-infra-container-image where the kubelet no longer has it.
#pragma once

#include <string>
#include <string_view>

#include "api/orlan_types.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::kubelet {

// The control-plane kubelet arguments: controlPlaneKubeletExtraArgs with the
// defaults of PrepareControlPlaneKubeletExtraArgs; an empty map (no defaults)
// when the variable is absent. Error texts never carry the webhook client key.
// Computed once per variable map and read in place (valid while the map is);
// each call logs it.
ResultRef<api::StringMap> ComputeControlPlaneKubeletExtraArgs(const Context& ctx, const VariableMap& vars);
ResultRef<api::StringMap> ComputeControlPlaneKubeletExtraArgs(const Context& ctx, VariableMap&& vars) = delete;

// Fills, each only when missing: tls-cipher-suites (even empty),
// cloud-provider=external, make-iptables-util-chains=true, tls-min-version,
// streaming-connection-idle-timeout (only with minimumTLSProtocol set) and
// event-qps from security.kubeletOptions.
void PrepareControlPlaneKubeletExtraArgs(api::StringMap& args, std::string_view cipher_suites,
                                         const api::v1alpha1::Security& security);

// Merge the computed control-plane arguments into the init (resp. join) node
// registration's kubeletExtraArgs (computed keys win, other keys stay), then
// drop pod-infra-container-image for control planes from v1.35 on.
Status PatchControlPlaneKubeletExtraArgsInitConfig(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                   const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchControlPlaneKubeletExtraArgsJoinConfiguration(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                          const VariableMap& vars,
                                                          const runtime::HolderReference& holder);

// Replaces the worker's joinConfiguration.nodeRegistration.kubeletExtraArgs by
// workerKubeletExtraArgs with tls-cipher-suites and cloud-provider=external
// filled in, without pod-infra-container-image from v1.35 on. No change when the
// variable is absent.
Status PatchWorkerKubeletExtraArgs(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference& holder);

// Deletes "pod-infra-container-image" from `args` when the Kubernetes version
// at `version_path` is v1.35 or later; returns whether it did.
bool removePodInfraContainerImageIfUnsupported(const Context& ctx, const VariableMap& vars,
                                               std::string_view version_path, api::StringMap& args);

// True when `version` is a valid "v"-prefixed version (build suffix allowed)
// whose major.minor is v1.35 or later; v1.35.0-rc.1 counts as v1.35.
bool shouldStripPodInfraContainerImage(std::string_view version);

// The text at `version_path`; empty when it is absent or unreadable.
std::string kubernetesVersionFromVariables(const VariableMap& vars, std::string_view version_path);

}  // namespace orlan::patches::kubelet
