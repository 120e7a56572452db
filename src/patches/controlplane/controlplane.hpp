// Control-plane template patches outside the API server's arguments:
// certificate rotation, the control-plane taint, component images from the
// release data, file integrity monitoring, the initial API-server volume list
// and the controller manager's and scheduler's arguments.
#pragma once

#include <optional>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::controlplane {

// With controlPlaneCertificateRotation.activate true and daysBefore > 0,
// replaces rolloutBefore by {certificatesExpiryDays: daysBefore}.
Status PatchControlPlaneCertificateRotation(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                            const VariableMap& vars, const runtime::HolderReference& holder);

// With controlPlaneTaint false, writes an explicit empty taint list into the
// init and join node registrations, so that nodes join without the
// control-plane taint. True or absent: no change.
Status PatchControlPlaneTaint(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                              const runtime::HolderReference& holder);

// Copies the image repository and the etcd and CoreDNS images of the
// DOVAN_DATA entry keyed by builtin.controlPlane.version into the cluster
// configuration. The etcd image is written only for local etcd: etcd.local is
// created when the template has no etcd.external. Errors when the version is
// missing or has no entry.
Status PatchKcpTemplates(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                         const runtime::HolderReference& holder);

// With security.fileIntegrityMonitoring.enabled true, appends the command that
// enables and starts aide to postKubeadmCommands.
Status PatchFileIntegrityMonitoring(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                    const runtime::HolderReference& holder);

// Starts the API server's volume list empty when the template has none. An
// empty list is not written, so the template itself does not change; the
// volume patches after it append to whatever list there is.
Status PatchInitAPIServerEmptyExtraVolumeArray(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                               const VariableMap& vars, const runtime::HolderReference& holder);

// Replace controllerManager.extraArgs / scheduler.extraArgs by the variable's
// map with the defaults it leaves out (controller manager: cloud-provider,
// tls-cipher-suites, profiling, tls-min-version; scheduler: the same without
// cloud-provider). No change when the variable is absent.
Status PatchKubeControllerManagerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference& holder);
Status PatchKubeSchedulerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference& holder);

// etcd.local of the cluster configuration, created when missing; std::nullopt
// when the template configures external etcd (etcd.external), which kubeadm
// does not accept together with etcd.local.
std::optional<api::LocalEtcd> LocalEtcd(const api::KubeadmControlPlaneTemplate& tpl);

}  // namespace orlan::patches::controlplane
