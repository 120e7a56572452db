// IPv6 and dual-stack clusters: control-plane components that listen on the
// IPv6 wildcard address, and /etc/hosts lines that resolve localhost and the
// node's host name to IPv6 addresses.
#pragma once

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::network::ipv6 {

// For dual-stack clusters with IPv6 primary: advertise the endpoint and bind the
// API server, controller manager and scheduler to "::" (and, below v1.29.0, set
// the kubelet node-ip "::"). The control-plane version is required in any case.
Status PatchBindAddressWithIPv6ConfigForKCP(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                            const VariableMap& vars, const runtime::HolderReference& holder);

// For Linux workers of dual-stack clusters with IPv6 primary: kubelet node-ip "::".
Status PatchBindAddressWithIPv6ConfigForKubeadmConfig(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                      const VariableMap& vars, const runtime::HolderReference& holder);

// For IPv6 and dual-stack clusters: the IPv6 localhost line; for IPv6 and
// IPv6-primary clusters not behind the Halvar load balancer also the line that
// maps the node's host name to its own address (IPAM or eth0 form).
Status PatchEtcHostForIPV6ForKCPPreKubeadmCommand(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference& holder);

// For Linux workers of IPv6 and dual-stack clusters: the IPv6 localhost line.
Status PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                           const VariableMap& vars,
                                                           const runtime::HolderReference& holder);

// ---- Predicates on the cluster's networks ----

// Dual-stack pods/services and network.ipv6Primary true.
Result<bool> checkIsDualStackAndIPv6PrimaryFromTemplateVariables(const Context& ctx, const VariableMap& vars);
// IPv6 single stack or dual stack.
Result<bool> isIPv6OrDualstackFromTemplateVariables(const Context& ctx, const VariableMap& vars);
// IPv6 single stack, or dual stack with network.ipv6Primary true.
Result<bool> isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(const Context& ctx, const VariableMap& vars);
// Node addresses come from IP pools: network.addressesFromPools holds an entry.
Result<bool> isIPAM(const Context& ctx, const VariableMap& vars);

}  // namespace orlan::patches::network::ipv6
