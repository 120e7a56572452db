// Networking patches: the NTP servers of the nodes and the kubelet node IP of
// control-plane nodes (the kube-vip static pod has its own header,
// kube_vip.hpp).
#pragma once

#include <string>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::network {

// Replaces kubeadmConfigSpec.ntp by the servers of ntpServers (enabled); no
// change when the variable is absent, null or empty.
Status PatchNtpServersForKCP(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                             const runtime::HolderReference& holder);

// As PatchNtpServersForKCP, on the bootstrap template of Linux workers only.
Status PatchNtpServersForKubeadmConfig(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                       const runtime::HolderReference& holder);

// From control-plane v1.29.0 on, appends a pre-kubeadm command that writes the
// node's own eth0 address(es) as the kubelet's node-ip into the kubeadm
// configuration file (map form below v1.31.0, list form from v1.31.0).
Status PatchKubeletNodeIPInKCPPreKubeadmCmd(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                            const VariableMap& vars, const runtime::HolderReference& holder);

// ---- Shared by the networking patches ----

// Family texts of the node-IP command.
inline constexpr std::string_view kFamilyIPv4 = "IPv4";
inline constexpr std::string_view kFamilyIPv6 = "IPv6";
inline constexpr std::string_view kFamilyIPv4Primary = "ipv4-primary";
inline constexpr std::string_view kFamilyIPv6Primary = "ipv6-primary";

// The cluster's family for the node-IP command: "IPv4" (also when unknown),
// "IPv6", or for dual-stack clusters "ipv6-primary" when network.ipv6Primary is
// true, else "ipv4-primary".
Result<std::string> getIPFamlilyFromTemplateVariables(const Context& ctx, const VariableMap& vars);

// The node-IP command for a family text of getIPFamlilyFromTemplateVariables;
// `list_form` selects the {name, value} argument list of newer kubeadm
// configurations. Empty for any other family.
std::string KubeletNodeIPCommand(std::string_view family, bool list_form);

}  // namespace orlan::patches::network
