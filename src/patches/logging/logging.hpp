// Kubernetes API audit logging on the control-plane nodes: the audit policy
// file, the API server's audit arguments and the mounts of the policy file and
// the log directory. Everything is off unless auditLogging.enabled is true.
#pragma once

#include <string_view>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::logging {

inline constexpr std::string_view kAuditPolicyPath = "/etc/kubernetes/audit-policy.yaml";
inline constexpr std::string_view kAuditLogPath = "/var/log/kubernetes/audit.log";
inline constexpr std::string_view kAuditLogDir = "/var/log/kubernetes";

// The audit policy written to kAuditPolicyPath: fifteen rules, the first match
// decides (drop high-volume low-risk reads, metadata only for secrets, config
// maps and token reviews, request bodies for reads of known APIs, request and
// response for their writes, metadata for the rest).
std::string_view AuditPolicy();

// True exactly when auditLogging is present with enabled true; logs why not
// otherwise. Errors: "[ParseAuditLogging] could not get auditLogging variable:
// <cause>", "failed to unmarshal auditLogging variable, auditLoggingVar.Raw
// :<raw>: <cause>".
Result<bool> IsAuditLoggingEnabled(const Context& ctx, const VariableMap& vars);

// Sets the five audit arguments (log path, policy file, maxage 30, maxbackup
// 10, maxsize 100) in apiServer.extraArgs, overwriting equal keys.
Status PatchAuditLoggingAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference& holder);

// Appends the mounts "audit-policy" (the policy file) and "audit-logs" (the log
// directory) to apiServer.extraVolumes.
Status PatchAuditLoggingAPIServerVolumes(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                         const VariableMap& vars, const runtime::HolderReference& holder);

// Appends the audit policy file (root:root, 0600) to kubeadmConfigSpec.files.
Status PatchAuditLoggingKubeadmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference& holder);

}  // namespace orlan::patches::logging
