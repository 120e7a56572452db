// HTTP proxy settings of Linux nodes: systemd drop-ins that give containerd and
// the kubelet the proxy environment, the exports for the rest of the bootstrap,
// the proxy's CA certificate in the system trust store and, on request, the
// proxy for every login shell.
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

namespace orlan::patches::network::proxy {

// The cluster variable records.
namespace v1alpha1 = api::v1alpha1;

// Where the drop-ins and the proxy CA certificate are written.
inline constexpr std::string_view kContainerdDropInPath = "/etc/systemd/system/containerd.service.d/http-proxy.conf";
inline constexpr std::string_view kKubeletDropInPath = "/usr/lib/systemd/system/kubelet.service.d/http-proxy.conf";
inline constexpr std::string_view kProxyCACertPath = "/etc/ssl/certs/orlan-custom-ca.pem";
// The name a trusted CA must carry to be installed as the proxy's CA.
inline constexpr std::string_view kProxyCAName = "proxy";

// What the proxy patches work from: the records where the variables' memos
// keep them (valid for the request), set when apply is true.
struct ProxyVariables {
  const v1alpha1::Proxy* proxy = nullptr;
  const std::optional<v1alpha1::ClusterNetworkBuiltins>* network = nullptr;  // empty without builtin.cluster.network
  bool apply = false;  // false: leave the template alone
};

// The proxy variable and the cluster network. apply is false when proxy is
// absent. Errors: "could not load proxy variable: <cause>", "could not load
// builtin.cluster.network variable: <cause>", and a proxy value holding a
// control character (it could add lines to the drop-ins and profile files).
Result<ProxyVariables> PreparePatchHTTPProxyVariables(const VariableMap& vars);
// The same for a worker template: apply is false unless it is a Linux worker;
// the worker-class error is returned unchanged.
Result<ProxyVariables> PreparePatchHTTPProxyVariablesForWorker(const VariableMap& vars);
// Like PreparePatchHTTPProxyVariables, but apply is true only when
// proxy.systemWide is true (the network is read only then).
Result<ProxyVariables> PreparePatchSystemWideProxyVariables(const VariableMap& vars);

// The trusted CAs of a Linux worker template (empty for other classes). The
// worker-class error is returned unchanged; a trust error is wrapped by "could
// not load trust variable".
Result<std::vector<v1alpha1::AdditionalTrustedCA>> PreparePatchHTTPProxyCACertVariables(const VariableMap& vars);

// The NO_PROXY list: localhost, 127.0.0.1, .svc, .svc.cluster.local, the
// noProxy entries (an absent list counts as empty), "::1" for IPv6 and
// dual-stack clusters and the pod and service CIDRs; sorted, duplicates
// dropped, joined by ",". When the cluster's IP family cannot be computed, the
// fixed members and noProxy are returned joined, as they are.
std::string PrepareNoProxyString(const v1alpha1::Proxy& proxy,
                                 const std::optional<v1alpha1::ClusterNetworkBuiltins>& network);

// The systemd drop-in: [Service] and the HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// environment lines, without a final line feed. Values are escaped for a
// quoted systemd assignment (\, " and the specifier sign %).
std::string PrepareProxyFileContent(const v1alpha1::Proxy& proxy,
                                    const std::optional<v1alpha1::ClusterNetworkBuiltins>& network);

// The containerd and kubelet drop-in files, in that order.
std::vector<api::File> ProxyFiles(const v1alpha1::Proxy& proxy,
                                  const std::optional<v1alpha1::ClusterNetworkBuiltins>& network);
// systemctl daemon-reload and the three exports.
std::vector<std::string> ProxyCommands(const v1alpha1::Proxy& proxy,
                                       const std::optional<v1alpha1::ClusterNetworkBuiltins>& network);
// The three exports appended to /etc/profile, then to /etc/environment.
std::vector<std::string> SystemWideProxyCommands(const v1alpha1::Proxy& proxy,
                                                 const std::optional<v1alpha1::ClusterNetworkBuiltins>& network);
// The three commands that move the proxy CA into the node's trust store.
const std::vector<std::string>& ProxyCACertCommands();

// ---- Control-plane template (KubeadmControlPlaneTemplate) ----

// Appends the containerd and kubelet drop-ins when proxy is set.
Status PatchHTTPProxyKCPFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                              const runtime::HolderReference& holder);
// Appends one proxy CA file per trusted CA named "proxy" (independent of proxy).
Status PatchHTTPProxyCACertKCPFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                    const runtime::HolderReference& holder);
// Appends daemon-reload and the proxy exports when proxy is set.
Status PatchHTTPProxyKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                 const runtime::HolderReference& holder);
// Appends the trust-store commands once per trusted CA named "proxy".
Status PatchHTTPProxyCACertKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                       const VariableMap& vars, const runtime::HolderReference& holder);
// Appends the /etc/profile and /etc/environment lines when proxy.systemWide is true.
Status PatchSystemWideProxyKCPCommands(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                       const VariableMap& vars, const runtime::HolderReference& holder);

// ---- Linux worker template (KubeadmConfigTemplate); other classes are left alone ----

Status PatchHTTPProxyKubeadmConfigFiles(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference& holder);
Status PatchHTTPProxyCACertKubeadmConfigFiles(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                              const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchHTTPProxyKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                           const runtime::HolderReference& holder);
Status PatchHTTPProxyCACertKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchSystemWideProxyKubeadmConfigCommands(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference& holder);

}  // namespace orlan::patches::network::proxy
