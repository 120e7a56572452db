// API server patches of the control-plane template: the API server's
// arguments with the TLS, cloud-provider and profiling defaults, the local API
// endpoint, the control-plane start-up timeout and extra certificate names.
#pragma once

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::apiserver {

// Replaces clusterConfiguration.apiServer.extraArgs by apiServerExtraArgs plus
// the defaults that the variable leaves out: tls-cipher-suites (from
// tlsCipherSuites), cloud-provider=external before v1.33.0 (and no
// cloud-provider at all from v1.33.0), profiling=false and tls-min-version.
// No change when apiServerExtraArgs is absent; the template is untouched on error.
Status PatchAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                               const runtime::HolderReference& holder);

// Fills "tls-min-version" from security.minimumTLSProtocol ("VersionTLS12" for
// "tls_1.2", else "VersionTLS13") unless the map has it or security is absent.
Status setTLSMinVersion(api::StringMap& args, const VariableMap& vars);

// With apiServerPort >= 1 and no halvarAPIServerHAProvider true: sets the bind
// port of the init and join local API endpoints and their advertise address to
// the wildcard of the cluster's primary family ("0.0.0.0", or "::" for IPv6 and
// IPv6-primary dual-stack clusters).
Status PatchAPIServerEndpointConfiguration(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference& holder);

// Sets clusterConfiguration.apiServer.timeoutForControlPlane to the duration of
// apiServerEndpointTimeout in its canonical form ("8m0s").
Status PatchAPIServerEndPointTimeout(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                     const runtime::HolderReference& holder);

// Replaces clusterConfiguration.apiServer.certSANs by additionalFQDN (an empty
// list removes them).
Status PatchAPIServerAdditonalFQDN(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference& holder);

}  // namespace orlan::patches::apiserver
