// IPv6 and dual-stack clusters: bind addresses and /etc/hosts lines.
#include "patches/network/ipv6/ipv6.hpp"

#include <string_view>

#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/network/control_plane_version.hpp"

namespace orlan::patches::network::ipv6 {
namespace {

using api::v1alpha1::IPFamilyType;

// The IPv6 wildcard address the components listen on.
constexpr std::string_view kAnyIPv6 = "::";

// The >> redirection adds the entry behind what the file already holds. The control-plane patch
// and the worker patch share this one text.
constexpr std::string_view kLocalhostLine = R"cmd(echo "::1         localhost" >> /etc/hosts)cmd";
// The node's host name mapped to the first static address of its cloud-init
// network configuration (prefix length cut off).
constexpr std::string_view kHostnameLineIPAM =
    R"cmd(echo $(cloud-init query ds | jq -r '[.meta_data.network.config.ethernets[].addresses[]][0] | split("/")[0]') $(hostname) >> /etc/hosts)cmd";
// The node's host name mapped to the global IPv6 address of eth0.
constexpr std::string_view kHostnameLineDHCP =
    R"cmd(echo "$(ip -6 -json addr show dev eth0 scope global | jq -r .[0].addr_info[0].local) $(hostname)" >> /etc/hosts)cmd";

// Bound for the strict less-than in PatchBindAddressWithIPv6ConfigForKCP: 1.28.9 lies below it and
// gets the node-ip argument, 1.29.0 does not.
const semver::Version kNodeIPFromPreKubeadmCommand{1, 29, 0, {}, {}};

// The family of the builtin cluster network. `cluster_found` is false without
// builtin.cluster; the family is none then, and also when builtin.cluster has no
// network member.
struct ClusterFamily {
  bool cluster_found = false;
  // An empty optional compares unequal to a family value, so callers may use == on it without
  // testing it first; an unknown family then simply gives false.
  std::optional<IPFamilyType> family;
};

// Settles whether a cluster is described at all before it asks for the family. The predicates
// below start here, so a lookup error in this function fails each of them.
Result<ClusterFamily> clusterFamily(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(const auto& network, helpers::GetBuildInNetworkFromTemplateVariables(vars),
                         "could not load builtin.cluster.network variable");
  bool found = network.has_value();
  // A missing network does not yet mean a missing cluster, so builtin.cluster itself is looked up,
  // and only in this case. A cluster without a network ends as found with no family.
  if (!found) {
    ORLAN_ASSIGN_OR_RETURN(const auto& cluster, helpers::GetBuildInClusterFromTemplateVariables(vars),
                           "could not load builtin.cluster.network variable");
    found = cluster.has_value();
  }
  // Returns before GetIPFamily, so the family is not evaluated when there is no cluster to
  // evaluate it for.
  if (!found) return ClusterFamily{};
  ORLAN_ASSIGN_OR_RETURN(auto family, helpers::GetIPFamily(vars), "could not evaluate the ip family");
  return ClusterFamily{true, family};
}

// network.ipv6Primary; std::nullopt when the network variable is absent.
Result<std::optional<bool>> ipv6Primary(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(const auto& network, helpers::GetNetworkFromTemplateVariables(vars),
                         "could not load network variable");
  if (!network.has_value()) return std::nullopt;
  // A network that leaves ipv6Primary unset counts as false, which differs from the std::nullopt
  // of an absent network: callers log the absent case and give up on it.
  return network->ipv6Primary.value_or(false);
}

}  // namespace

// An IPv6 single-stack cluster gives false here even with ipv6Primary set. The network variable is
// read before the family is compared, so an error in it also fails the call for a cluster that is
// not dual-stack.
Result<bool> checkIsDualStackAndIPv6PrimaryFromTemplateVariables(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto cluster, clusterFamily(vars));
  if (!cluster.cluster_found) return false;
  ORLAN_ASSIGN_OR_RETURN(auto primary, ipv6Primary(vars));
  if (!primary.has_value()) {
    ctx.logger.Info("network not found, assume it's ipv4 single stack");
    return false;
  }
  return cluster.family == IPFamilyType::kDualStack && *primary;
}

// Decides on the family alone and never reads network.ipv6Primary, so a dual-stack cluster that
// prefers IPv4 also gives true.
Result<bool> isIPv6OrDualstackFromTemplateVariables(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto cluster, clusterFamily(vars));
  if (!cluster.cluster_found) {
    ctx.logger.Info("ipFamily not found, assume it's ipv4");
    return false;
  }
  return cluster.family == IPFamilyType::kIPv6 || cluster.family == IPFamilyType::kDualStack;
}

// Wider than the dual-stack check above, since single-stack IPv6 counts too. For example, dual
// stack with ipv6Primary false gives false, while IPv6 single stack gives true whatever that
// setting says.
Result<bool> isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto cluster, clusterFamily(vars));
  if (!cluster.cluster_found) {
    ctx.logger.Info("builtin network not found, assume it's ipv4");
    return false;
  }
  if (!cluster.family) {
    ctx.logger.Info("ip family not found, assume it's ipv4Primary");
    return false;
  }
  // Single-stack IPv6 is answered before the network variable is read, so neither its absence nor
  // an error in it can change this result.
  if (*cluster.family == IPFamilyType::kIPv6) return true;
  ORLAN_ASSIGN_OR_RETURN(auto primary, ipv6Primary(vars));
  if (!primary.has_value()) {
    ctx.logger.Info("network not found, assume it's ipv4Primary");
    return false;
  }
  return *cluster.family == IPFamilyType::kDualStack && *primary;
}

Result<bool> isIPAM(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(const auto& network, helpers::GetNetworkFromTemplateVariables(vars),
                         "could not load network variable");
  if (!network.has_value()) {
    ctx.logger.Info("network not found, assume it's dhcp");
    return false;
  }
  const auto& pools = network->addressesFromPools;
  // A missing list and an empty one mean the same, DHCP. The has_value test must come first,
  // because the list is dereferenced right after it.
  return pools.has_value() && !pools->empty();
}

Status PatchBindAddressWithIPv6ConfigForKCP(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                            const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto version, network::ParseControlPlaneVersion(vars));
  ORLAN_ASSIGN_OR_RETURN(auto ipv6_primary, checkIsDualStackAndIPv6PrimaryFromTemplateVariables(ctx, vars),
                         "could not check if ipv6 is primary");
  if (!ipv6_primary) return Ok();
  // The endpoint is fetched before the template is touched, so a missing or unreadable endpoint
  // leaves the template as it was.
  ORLAN_ASSIGN_OR_RETURN(auto endpoint, helpers::GetStringVariable(vars, "apiServerEndpoint"),
                         "finding apiServerEndpoint");
  if (!endpoint.has_value()) return Fail("failed to find apiserverEndpoint");

  ctx.logger.Info("[KubeadmControlPlane]Setting bindAddress related parameters");
  // The const applies to the view, not to the template: the Mutable calls on it still change the
  // spec inside tpl.
  const api::KubeadmConfigSpec spec = tpl.MutableSpec();
  // kubeadm uses the init section on the first control-plane node and the join section on the
  // later ones, so both get the same value; with one alone, the nodes would differ.
  if (version < kNodeIPFromPreKubeadmCommand) {
    // From v1.29.0 the node IP comes from a pre-kubeadm command instead.
    spec.MutableInitConfiguration().MutableNodeRegistration().SetKubeletExtraArg("node-ip", kAnyIPv6);
    spec.MutableJoinConfiguration().MutableNodeRegistration().SetKubeletExtraArg("node-ip", kAnyIPv6);
  }
  // Taken after the sections above are added: a view points into its parent.
  const api::ClusterConfiguration cluster = spec.MutableClusterConfiguration();
  // The API server listens on the wildcard address but must announce a concrete one to its
  // clients, hence the endpoint here and "::" in the next line.
  cluster.MutableAPIServer().SetExtraArg("advertise-address", *endpoint);
  cluster.MutableAPIServer().SetExtraArg("bind-address", kAnyIPv6);
  cluster.MutableControllerManager().SetExtraArg("bind-address", kAnyIPv6);
  cluster.MutableScheduler().SetExtraArg("bind-address", kAnyIPv6);
  return Ok();
}

Status PatchBindAddressWithIPv6ConfigForKubeadmConfig(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                      const VariableMap& vars, const runtime::HolderReference&) {
  return common::ForLinuxWorker(vars, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto ipv6_primary, checkIsDualStackAndIPv6PrimaryFromTemplateVariables(ctx, vars),
                           "could not check if ipv6 is primary");
    if (!ipv6_primary) return Ok();
    ctx.logger.Info("[KubeadmConfig]Setting bindAddress related parameters");
    tpl.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration().SetKubeletExtraArg("node-ip", kAnyIPv6);
    return Ok();
  });
}

// Two independent steps with different conditions. Dual stack with IPv4 primary gets the localhost
// line only; IPv6 single stack gets it and then the host name line, unless the load balancer is in
// use. An error in the second step comes after the localhost line has been appended.
Status PatchEtcHostForIPV6ForKCPPreKubeadmCommand(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                  const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto ipv6_enabled, isIPv6OrDualstackFromTemplateVariables(ctx, vars),
                         "could not check if ipv6 is enabled");
  if (ipv6_enabled) {
    ctx.logger.Info("[KubeadmControlPlane]Setting ipv6localhost PreKubeadmCommands");
    tpl.MutableSpec().AppendPreKubeadmCommands({std::string(kLocalhostLine)});
  }

  // The kubelet picks its node IP from the host name; without the load
  // balancer it must resolve to the node's own IPv6 address.
  ORLAN_ASSIGN_OR_RETURN(auto ipv6_primary, isIPv6OrIPv6PrimaryDualstackFromTemplateVariables(ctx, vars),
                         "could not check if ipv6 is enabled");
  if (!ipv6_primary) return Ok();
  ORLAN_ASSIGN_OR_RETURN(auto halvar, helpers::GetHALVARAPIServerHAProvider(vars),
                         "error when finding if it's HALVAR HA");
  // An absent provider setting counts as not using the load balancer, so the host name line is
  // still added.
  if (halvar.value_or(false)) return Ok();
  ctx.logger.Info(
      "[KubeadmControlPlane]Setting PreKubeadmCommands workaround in /etc/hosts for kubelet to pick up correct ip");
  // Selects the source of the address: an entry in addressesFromPools means it stands in the
  // cloud-init data, otherwise it is read from eth0 when the command runs on the node.
  ORLAN_ASSIGN_OR_RETURN(auto ipam, isIPAM(ctx, vars), "error when finding if it's IPAM");
  tpl.MutableSpec().AppendPreKubeadmCommands({std::string(ipam ? kHostnameLineIPAM : kHostnameLineDHCP)});
  return Ok();
}

// Workers get the localhost line alone; the host name line is added by the control-plane patch
// only.
Status PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                           const VariableMap& vars, const runtime::HolderReference&) {
  return common::ForLinuxWorker(vars, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto ipv6_enabled, isIPv6OrDualstackFromTemplateVariables(ctx, vars),
                           "could not evaluate ip family and whether ipv6 is enabled");
    if (!ipv6_enabled) return Ok();
    ctx.logger.Info("[KubeadmConfig]Setting ipv6localhost PreKubeadmCommands");
    tpl.MutableSpec().AppendPreKubeadmCommands({std::string(kLocalhostLine)});
    return Ok();
  });
}

}  // namespace orlan::patches::network::ipv6
