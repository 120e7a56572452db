// The kubelet node IP of control-plane nodes: a pre-kubeadm command that reads
// the node's global address(es) on eth0 and inserts them as the kubelet's
// node-ip argument into the kubeadm configuration written by cloud-init.
#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/network/control_plane_version.hpp"
#include "patches/network/network.hpp"

namespace orlan::patches::network {
namespace {

// The global address of eth0 of one family, as the node's shell computes it.
constexpr std::string_view kIPv4Address =
    "$(ip -4 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')";
constexpr std::string_view kIPv6Address =
    "$(ip -6 -json addr show dev eth0 scope global | jq -r '.[0].addr_info[0].local')";

// After every "kubeletExtraArgs:" line the stream editor inserts the argument,
// as a map entry or as a {name, value} list item (the shell turns \\n into \n).
constexpr std::string_view kSedStart = R"(sed -i "s/kubeletExtraArgs:/&\\n)";
constexpr std::string_view kMapEntry = "    node-ip: ";
constexpr std::string_view kListItem = R"(  - name: node-ip\\n    value: )";
// The file of the node that initialises the cluster, else the join file.
constexpr std::string_view kSedEnd =
    R"(/" $(test -f /run/kubeadm/kubeadm.yaml && echo /run/kubeadm/kubeadm.yaml || echo /run/kubeadm/kubeadm-join-config.yaml))";

const semver::Version kNodeIPFrom{1, 29, 0, {}, {}};
const semver::Version kListFormFrom{1, 31, 0, {}, {}};

}  // namespace

Result<std::string> getIPFamlilyFromTemplateVariables(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto family, helpers::GetIPFamily(vars));
  if (!family.has_value()) {
    ctx.logger.Info("ipFamliy not found, assume it's ipv4 single stack");
    return std::string(kFamilyIPv4);
  }
  if (*family != api::v1alpha1::IPFamilyType::kDualStack) return std::string(api::v1alpha1::ToString(*family));
  ORLAN_ASSIGN_OR_RETURN(const auto& network, helpers::GetNetworkFromTemplateVariables(vars),
                         "could not load network variable");
  if (!network.has_value()) {
    ctx.logger.Info("network not found, assume it's ipv4Primary");
    return std::string(kFamilyIPv4Primary);
  }
  const auto& ipv6_primary = network->ipv6Primary;
  return std::string(ipv6_primary.value_or(false) ? kFamilyIPv6Primary : kFamilyIPv4Primary);
}

std::string KubeletNodeIPCommand(std::string_view family, bool list_form) {
  std::string addresses;
  if (family == kFamilyIPv4) {
    addresses = kIPv4Address;
  } else if (family == kFamilyIPv6) {
    addresses = kIPv6Address;
  } else if (family == kFamilyIPv4Primary) {
    addresses = fmt::format("{},{}", kIPv4Address, kIPv6Address);
  } else if (family == kFamilyIPv6Primary) {
    addresses = fmt::format("{},{}", kIPv6Address, kIPv4Address);
  } else {
    return {};
  }
  return fmt::format("{}{}{}{}", kSedStart, list_form ? kListItem : kMapEntry, addresses, kSedEnd);
}

Status PatchKubeletNodeIPInKCPPreKubeadmCmd(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                            const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto version, ParseControlPlaneVersion(vars));
  if (version < kNodeIPFrom) return Ok();
  ctx.logger.Info("[KubeadmControlPlane]Setting node ip for kubelet in PreKubeadmCommands");

  ORLAN_ASSIGN_OR_RETURN(auto family, getIPFamlilyFromTemplateVariables(ctx, vars), "could not load ipFamily variable");
  if (family == kFamilyIPv4) {
    ctx.logger.Info("[KubeadmControlPlane] IPFamily is IPv4");
  } else if (family == kFamilyIPv6) {
    ctx.logger.Info("[KubeadmControlPlane] IPFamily is IPv6");
  } else if (family == kFamilyIPv4Primary) {
    ctx.logger.Info("[KubeadmControlPlane] IPFamily is IPv4 Primary");
  } else if (family == kFamilyIPv6Primary) {
    ctx.logger.Info("[KubeadmControlPlane] IPFamily is IPv6 Primary");
  } else {
    return Fail("unsupported ipFamily: " + family);
  }
  tpl.MutableSpec().AppendPreKubeadmCommands({KubeletNodeIPCommand(family, version >= kListFormFrom)});
  return Ok();
}

}  // namespace orlan::patches::network
