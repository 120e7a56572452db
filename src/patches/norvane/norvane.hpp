// Patches of the Norvane infrastructure templates: the cluster template's
// control-plane endpoint, management-server connection and zone labels, and
// the machine templates' placement, sizing, OS template, PCI devices, VM
// customisation keys and first network device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/norvane.hpp"
#include "api/orlan_types.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::norvane {

// ---- Cluster template ----

// Sets controlPlaneEndpoint.host from apiServerEndpoint (empty when absent) and
// .port from apiServerPort (6443 when absent or not above 0).
Status PatchClusterControlPlaneEndpoint(const Context& ctx, api::NorvaneClusterTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference& holder);

// Sets server and thumbprint from domara, and identityRef from the identityRef
// variable or, without it, the Secret named after the cluster.
Status PatchNorvaneClusterTemplate(const Context& ctx, api::NorvaneClusterTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference& holder);

// Replaces failureDomainSelector.matchLabels by controlPlaneZoneMatchingLabels
// when it holds at least one label; match expressions stay.
Status PatchControlPlaneZoneMatchingLabels(const Context& ctx, api::NorvaneClusterTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference& holder);

// ---- Machine templates: placement, sizing, OS template ----

// Sizing from controlPlane.machine, placement from domara and the OS template
// of the release data for builtin.controlPlane.version.
Status PatchControlPlaneMachineTemplate(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference& holder);

// As PatchControlPlaneMachineTemplate, from worker.machine and
// builtin.machineDeployment.version.
Status PatchWorkerMachineTemplate(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                  const runtime::HolderReference& holder);

// Copies clone mode, datacenter, datastore, folder, resource pool, storage
// policy and server of the domara variable; no change when it is absent.
Status processDomaraVar(const api::NorvaneMachineTemplate& tpl, const VariableMap& vars, const log::Logger& logger);

// Sets template to osImageRef["template"] of the DOVAN_DATA entry keyed by
// exactly `version`; no change when DOVAN_DATA is absent, an error when the
// entry is missing.
Status processDOVANTemplate(std::string_view version, const api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                            const log::Logger& logger);

// ---- Machine templates: PCI devices, VM customisation keys ----

// Appends the PCI devices of pci.controlPlane (and sets its hardware version)
// when the control-plane version is known and devices are given.
Status PatchPCIControlPlane(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                            const runtime::HolderReference& holder);

// As PatchPCIControlPlane with pci.worker, for Linux worker pools only.
Status PatchPCIWorker(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                      const runtime::HolderReference& holder);

// The pci variable; std::nullopt (with a log line) when it is absent.
Result<std::optional<api::v1alpha1::PCI>> getPCIVar(const Context& ctx, const VariableMap& vars);

// Replaces customHYXKeys by controlPlane.machine.customHYXKeys when that holds
// at least one key.
Status PatchControlPlaneVMCustomizations(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                         const runtime::HolderReference& holder);

// As PatchControlPlaneVMCustomizations with worker.machine.customHYXKeys.
Status PatchWorkerVMCustomizations(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference& holder);

// ---- Machine templates: network ----

enum class MachineRole { kControlPlane, kWorker };

// The network settings of the machines of one role.
struct machineNetwork {
  std::optional<int64_t> MTU;
  std::optional<std::vector<std::string>> Nameservers;
  std::optional<std::vector<std::string>> SearchDomains;
};

// controlPlane.network or worker.network; std::nullopt when the variable is
// absent, an empty record when it has no network.
Result<std::optional<machineNetwork>> getMachineNetwork(bool is_control_plane, const VariableMap& vars);

// Network patches of the two roles: PatchMachineNetworkConfiguration with the role.
Status PatchControlPlaneNetworkConfiguration(const Context& ctx, api::NorvaneMachineTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchWorkerNetworkConfiguration(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                       const runtime::HolderReference& holder);

// Configures the first network device: the Domara network name, the role's DNS
// settings and MTU, DHCP by the cluster's IP family unless IP pools are given,
// the pools, and the DHCP settings of the network variable last. Without a role
// it fails after setting the network name.
Status PatchMachineNetworkConfiguration(const Context& ctx, std::optional<MachineRole> role,
                                        api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference& holder);

}  // namespace orlan::patches::norvane
