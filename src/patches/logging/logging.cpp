/*
 * Switches on audit logging of the API server in a control-plane template through three patches:
 * one sets the command-line arguments, one mounts the policy file and the log directory, one puts
 * the policy file on the node. They are joined by shared path constants, and each decides from the
 * auditLogging variable whether to act, so they must agree on what counts as enabled. If only some
 * of them acted, the API server could be started with a policy path that does not exist in its
 * container.
 */
#include "patches/logging/logging.hpp"

#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "util/gofmt.hpp"

namespace orlan::patches::logging {
namespace {

namespace v1 = api::v1alpha1;

// The limits belong together: the API server rotates the log at 100 MB, keeps at most 10 rotated
// files and deletes them after 30 days, so the log takes up roughly 1.1 GB of a node's disk, the
// current file included.
const api::StringMap& AuditArgs() {
  static const api::StringMap args = {
      {"audit-log-path", std::string(kAuditLogPath)},
      {"audit-policy-file", std::string(kAuditPolicyPath)},
      {"audit-log-maxage", "30"},
      {"audit-log-maxbackup", "10"},
      {"audit-log-maxsize", "100"},
  };
  return args;
}

// Host path and mount path are the same constant as in audit-policy-file, so one path is right on
// the node and in the container.
api::HostPathMount PolicyMount() {
  return {
      .name = "audit-policy", .hostPath = std::string(kAuditPolicyPath), .mountPath = std::string(kAuditPolicyPath)};
}

// Mounts the directory and not the log file, because rotation renames the file and creates a new
// one beside it. The path in audit-log-path has to lie below this directory for the logs to reach
// the host.
api::HostPathMount LogsMount() {
  return {.name = "audit-logs", .hostPath = std::string(kAuditLogDir), .mountPath = std::string(kAuditLogDir)};
}

// The log lines of the volume and file patches name the template's holder.
Context WithHolder(const Context& ctx, const runtime::HolderReference& holder) {
  // Works on a copy, so the caller's logger does not pick up the holder's values.
  Context out = ctx;
  out.logger = ctx.logger.WithValues({{holder.kind, holder.name}});
  return out;
}

// The record as it appears in a log line.
std::string Describe(const v1::AuditLogging& record) { return api::EncodeJson(record); }

}  // namespace

// Gives three outcomes: an error when the variable cannot be read or decoded, false with a log
// line saying why, or true without one. Callers must test the error before the value.
Result<bool> IsAuditLoggingEnabled(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, "auditLogging"),
                         "[ParseAuditLogging] could not get auditLogging variable");
  if (!raw.has_value()) {
    ctx.logger.Info("[ParseAuditLogging] variable auditLogging not found, so skip the auditLogging patches");
    return false;
  }
  auto record = helpers::DecodeVariableText<v1::AuditLogging>(vars, "auditLogging", *raw);
  if (!record) {
    return FailWrap(fmt::format("failed to unmarshal auditLogging variable, auditLoggingVar.Raw :{}", *raw),
                    std::move(record.error()));
  }
  // A record without the enabled field counts as off, so an auditLogging of {} changes nothing.
  if (record->enabled.value_or(false)) return true;
  ctx.logger.Info("[ParseAuditLogging] variable auditLogging not enable, so skip the auditLogging patch",
                  {{"auditLogging", Describe(*record)}});
  return false;
}

Status PatchAuditLoggingAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference&) {
  auto enabled = IsAuditLoggingEnabled(ctx, vars);
  if (!enabled) {
    constexpr std::string_view kText = "[PatchAuditLoggingApiServerExtraArgs] check IsAuditLoggingEnabled error";
    ctx.logger.Error(enabled.error(), kText);
    return FailWrap(kText, std::move(enabled.error()));
  }
  if (!*enabled) {
    ctx.logger.Info("[PatchAuditLoggingApiServerExtraArgs] The auditLogging patch not enabled, so skip the patch");
    return Ok();
  }
  // Asked for only after the enabled check, because the Mutable calls create missing sections and
  // a disabled feature should leave none behind.
  const api::ControlPlaneComponent api_server = tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer();
  // Sets single arguments, so others already on the API server stay.
  for (const auto& [name, value] : AuditArgs()) api_server.SetExtraArg(name, value);
  ctx.logger.Info("[PatchAuditLoggingApiServerExtraArgs] Setting auditLogging clusterConfig.APIServer.ExtraArgs.",
                  {{"extraArgs", gofmt::Map(AuditArgs())}});
  return Ok();
}

Status PatchAuditLoggingAPIServerVolumes(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                         const VariableMap& vars, const runtime::HolderReference& holder) {
  // Passed on to IsAuditLoggingEnabled as well, so that its skip messages name the holder too.
  const Context patch_ctx = WithHolder(ctx, holder);
  const log::Logger& logger = patch_ctx.logger;
  auto enabled = IsAuditLoggingEnabled(patch_ctx, vars);
  if (!enabled) {
    constexpr std::string_view kText = "[PatchAuditLoggingApiServerVolumes] unable to check auditLogging status";
    logger.Error(enabled.error(), kText);
    return FailWrap(kText, std::move(enabled.error()));
  }
  if (!*enabled) {
    logger.Info(
        "[PatchAuditLoggingApiServerVolumes] The IsAuditLoggingEnabled  func return false so this patch will be skip");
    return Ok();
  }
  const api::HostPathMount policy = PolicyMount();
  const api::HostPathMount logs = LogsMount();
  // Both mounts go in with one call, the policy first; the list may already hold volumes of other
  // patches.
  tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer().AppendExtraVolumes({policy, logs});
  logger.Info(
      "[PatchAuditLoggingApiServerVolumes] Setting auditLogging. Add clusterConfig.APIServer.ExtraVolumes",
      {{"auditPolicyMount", json::serialize(policy.ToJson())}, {"auditLogsMount ", json::serialize(logs.ToJson())}});
  return Ok();
}

Status PatchAuditLoggingKubeadmConfigFiles(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference& holder) {
  const log::Logger logger = ctx.logger.WithValues({{holder.kind, holder.name}});
  // Reads and decodes the variable itself instead of calling IsAuditLoggingEnabled. A change to
  // the meaning of enabled has to be made in both places, or the arguments and the file would no
  // longer go together.
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, "auditLogging"), "could not get auditLogging");
  if (!raw.has_value()) {
    logger.Info("[PatchAuditLoggingKubeadmConfigFiles] variable auditLogging not found");
    return Ok();
  }
  auto record = helpers::DecodeVariableText<v1::AuditLogging>(vars, "auditLogging", *raw);
  if (!record) {
    return FailWrap(fmt::format("failed to unmarshal auditLogging variable auditLoggingVar.Raw: {} ", *raw),
                    std::move(record.error()));
  }
  // Same rule as in IsAuditLoggingEnabled: a missing field means off, and no file is written.
  if (!record->enabled.value_or(false)) {
    logger.Info("[PatchAuditLoggingKubeadmConfigFiles] variable auditLogging not enable",
                {{"auditLogging", Describe(*record)}});
    return Ok();
  }
  // The path is the one that PolicyMount mounts and audit-policy-file names. Mode 0600 with owner
  // root:root lets only root read or change the policy on the node.
  const api::File policy{.path = std::string(kAuditPolicyPath),
                         .owner = "root:root",
                         .permissions = "0600",
                         .content = std::string(AuditPolicy())};
  tpl.MutableSpec().AppendFiles({policy});
  logger.Info(
      "[PatchAuditLoggingKubeadmConfigFiles] Setting auditLogging. Add "
      "kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.Files.",
      {{"filepath", policy.path}, {"owner", policy.owner}, {"permission", policy.permissions}});
  return Ok();
}

}  // namespace orlan::patches::logging
