// Machine templates: the first network device of the machines (network name,
// DNS, MTU, DHCP and IP address pools).
#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/norvane/norvane.hpp"

namespace orlan::patches::norvane {

namespace {

// One message for all device settings; the log field beside it tells which setting was written.
constexpr std::string_view kSettingField = "Setting field on network device spec";

// A log field whose value is written as compact JSON, as the logger writes
// lists and records.
template <class T>
log::Field jsonField(std::string_view key, const T& value) {
  log::Field f(key, api::EncodeJson(value));
  // The value is already JSON text, so quoting it again would turn a list such as ["a","b"] into
  // an escaped string.
  f.quoted = false;
  return f;
}

template <class Role>
Result<std::optional<machineNetwork>> readMachineNetwork(std::string_view variable, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(const auto& role, helpers::DecodeVariable<Role>(
                                               vars, variable, fmt::format("could not get variable {}", variable),
                                               fmt::format("failed to unmarshal {} variable", variable),
                                               /*sanitize=*/false));
  // An absent role variable gives std::nullopt, while a role without a network section gives a
  // record with no field set. The caller handles both alike, because it tests each field before
  // using it.
  if (!role.has_value()) return std::nullopt;
  machineNetwork out;
  if (const auto& network = role->network) {
    out.MTU = network->mtu;
    out.Nameservers = network->nameservers;
    out.SearchDomains = network->searchDomains;
  }
  return out;
}

// Sets dhcp4 or dhcp6 and, when the device got nameservers, tells DHCP not to
// replace them.
void setDHCP(const Context& ctx, const api::NetworkDeviceSpec& device, bool v6, bool on, bool nameservers_set) {
  // With v6, on and nameservers_set all true, the device gets DHCP6 true and DHCP6 overrides with
  // useDNS false. A second call for the same family overwrites the first, which
  // PatchMachineNetworkConfiguration relies on.
  ctx.logger.Info(kSettingField, {{v6 ? "DHCP6" : "DHCP4", on}});
  v6 ? device.SetDHCP6(on) : device.SetDHCP4(on);
  // Without nameservers from the variables the overrides are not touched, so DHCP may go on
  // supplying the DNS servers.
  if (!nameservers_set) return;
  ctx.logger.Info(kSettingField, {{v6 ? "DHCP6Overrides.UseDNS" : "DHCP4Overrides.UseDNS", false}});
  const api::DHCPOverrides overrides{.useDNS = false};
  v6 ? device.SetDHCP6Overrides(overrides) : device.SetDHCP4Overrides(overrides);
}

}  // namespace

Result<std::optional<machineNetwork>> getMachineNetwork(bool is_control_plane, const VariableMap& vars) {
  // The record type and the variable name have to match in each branch; both give the same result
  // type, so the caller need not know which record was read.
  return is_control_plane ? readMachineNetwork<api::v1alpha1::ControlPlane>("controlPlane", vars)
                          : readMachineNetwork<api::v1alpha1::Worker>("worker", vars);
}

Status PatchControlPlaneNetworkConfiguration(const Context& ctx, api::NorvaneMachineTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference& holder) {
  return PatchMachineNetworkConfiguration(ctx, MachineRole::kControlPlane, tpl, vars, holder);
}

Status PatchWorkerNetworkConfiguration(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                       const runtime::HolderReference& holder) {
  return PatchMachineNetworkConfiguration(ctx, MachineRole::kWorker, tpl, vars, holder);
}

// Fills the device step by step: network name, role settings, family defaults, pools, then
// explicit DHCP settings. The last two DHCP steps depend on this order, and an error on the way
// leaves the settings made so far in tpl.
Status PatchMachineNetworkConfiguration(const Context& ctx, std::optional<MachineRole> role,
                                        api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto network_name, helpers::GetNetworkName(vars));

  const api::NetworkDeviceSpec device = tpl.MutableSpec().MutableFirstNetworkDevice();
  ctx.logger.Info(kSettingField, {{"NetworkName", network_name}});
  device.SetNetworkName(network_name);

  // The role picks the variable to read, so nothing after this point works without it. The network
  // name has already been written when this fails.
  if (!role) return Fail("called PatchMachineNetworkConfiguration without context");
  auto machine_network = getMachineNetwork(*role == MachineRole::kControlPlane, vars);
  if (!machine_network) {
    return FailWrap("could not get machine network from variables", std::move(machine_network.error()));
  }

  // Has to be settled before the first setDHCP call, since both the family defaults and the
  // explicit settings use it.
  bool nameservers_set = false;
  if (const auto& mn = *machine_network) {
    if (mn->Nameservers && !mn->Nameservers->empty()) {
      ctx.logger.Info(kSettingField, {jsonField("Nameservers", *mn->Nameservers)});
      device.SetNameservers(*mn->Nameservers);
      nameservers_set = true;
    }
    if (mn->SearchDomains && !mn->SearchDomains->empty()) {
      ctx.logger.Info(kSettingField, {jsonField("SearchDomains", *mn->SearchDomains)});
      device.SetSearchDomains(*mn->SearchDomains);
    }
    // Needs only to be present, while the two lists above must also be non-empty to replace what
    // the device has.
    if (mn->MTU) {
      ctx.logger.Info(kSettingField, {{"MTU", static_cast<long long>(*mn->MTU)}});
      device.SetMTU(*mn->MTU);
    }
  }

  ORLAN_ASSIGN_OR_RETURN(auto family, helpers::GetIPFamily(vars));
  ORLAN_ASSIGN_OR_RETURN(const auto& pools, helpers::GetAddressesFromPools(vars));

  // Without IP pools the addresses come from DHCP of the cluster's families.
  if (family.has_value() && pools.empty()) {
    using api::v1alpha1::IPFamilyType;
    const IPFamilyType f = *family;
    // Dual stack satisfies this test and the next, so both DHCP4 and DHCP6 are switched on; a
    // single-family cluster passes just one of them.
    if (f == IPFamilyType::kIPv4 || f == IPFamilyType::kDualStack) setDHCP(ctx, device, false, true, nameservers_set);
    if (f == IPFamilyType::kIPv6 || f == IPFamilyType::kDualStack) setDHCP(ctx, device, true, true, nameservers_set);
  }

  ORLAN_ASSIGN_OR_RETURN(auto dhcp, helpers::GetDHCP(vars));

  if (!pools.empty()) {
    // Pools and DHCP together are only logged, not refused: the pools are appended below and the
    // explicit DHCP setting is still applied at the end.
    if (dhcp.dhcp4.value_or(false)) {
      ctx.logger.Info("DHCP4 and Node IPAM configured for device",
                      {{"dhcp4", *dhcp.dhcp4}, jsonField("addressesFromPools", pools)});
    }
    if (dhcp.dhcp6.value_or(false)) {
      ctx.logger.Info("DHCP6 and Node IPAM configured for device",
                      {{"dhcp6", *dhcp.dhcp6}, jsonField("addressesFromPools", pools)});
    }
    std::vector<api::TypedLocalObjectReference> refs;
    refs.reserve(pools.size());
    for (const auto& pool : pools) {
      api::TypedLocalObjectReference ref{pool.apiGroup, pool.kind, pool.name};
      ctx.logger.Info(kSettingField, {jsonField("AddressesFromPools", ref)});
      refs.push_back(std::move(ref));
    }
    // Added in one call after the loop, in the order of the pools, behind any references the
    // device already holds.
    device.AppendAddressesFromPools(refs);
  }

  // The network variable's own DHCP settings win over the family defaults.
  if (dhcp.dhcp4) setDHCP(ctx, device, false, *dhcp.dhcp4, nameservers_set);
  // Tests presence and not truth, so that an explicit false can undo a default. For a dual-stack
  // cluster without pools and with dhcp4 false, DHCP4 is first set to true and then to false,
  // while DHCP6 stays true if dhcp6 is absent.
  if (dhcp.dhcp6) setDHCP(ctx, device, true, *dhcp.dhcp6, nameservers_set);
  return Ok();
}

}  // namespace orlan::patches::norvane
