/*
 * Adds package repository settings to the control-plane and Linux worker kubeadm templates: the
 * custom repository's certificate file, the commands that go with it, and the command that removes
 * the default repositories. Function templates do the work for both template types, and the
 * exported patches only bind a type and a log prefix, the worker ones behind
 * common::ForLinuxWorker. Each patch reads its variable first and returns Ok with the template
 * unchanged when there is nothing to apply. The file and command patches share one certificate
 * lookup, so they agree on whether a custom repository is set.
 */
#include "patches/node/repository.hpp"

#include <fmt/format.h>

#include <string>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "util/gofmt.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::node {
namespace {

// These only mark which template a log line is about and are joined straight to the message, as in
// "[KCP]Setting".
constexpr std::string_view kKCPPrefix = "[KCP]";
constexpr std::string_view kWorkerPrefix = "[KubeadmConfig]";

// The decode rule for a variable read by this file, with its log line when absent.
template <class T>
Result<std::optional<T>> LoadVariable(const Context& ctx, const VariableMap& vars, std::string_view name) {
  // A failed read or decode is an error, an absent variable is an empty optional plus a log line.
  // Callers must therefore test both layers, the Result and the optional.
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, name), fmt::format("could not get variable {}", name));
  if (!raw.has_value()) {
    ctx.logger.Info(log::Formatted("variable {} not found", name));
    return std::optional<T>();
  }
  ORLAN_ASSIGN_OR_RETURN(const auto& decoded, helpers::DecodeVariableText<T>(vars, name, *raw),
                         fmt::format("failed to unmarshal {} variable", name));
  // The reference is const, so std::move copies here and the caller owns its record.
  return std::optional<T>(std::move(decoded));
}

// The certificate when customYELTRepository carries a non-empty one.
Result<std::optional<std::string>> CustomRepositoryCertificate(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto repo, GetCustomYELTRepositoryVar(ctx, vars));
  // An absent variable, an absent certificate and an empty one all mean no custom repository. The
  // tests run left to right, so nothing is dereferenced while empty.
  if (!repo || !repo->certificate || repo->certificate->empty()) return std::optional<std::string>();
  // Written as a file with encoding base64, which cloud-init decodes.
  if (auto problem = helpers::Base64Problem(*repo->certificate)) {
    // The command patch and the file patch both come through here, so a malformed certificate
    // fails each of them before it writes.
    return Fail(helpers::InvalidVariable("customYELTRepository", "certificate", *problem));
  }
  return repo->certificate;
}

// The template's MutableSpec() is taken only when writing, so that an unchanged
// template gains no empty sections.
template <class Template>
Status AddCustomRepositoryCommands(const Context& ctx, Template& tpl, const VariableMap& vars,
                                   std::string_view prefix) {
  // The certificate's text is not used in the commands; its presence alone switches them on.
  ORLAN_ASSIGN_OR_RETURN(auto cert, CustomRepositoryCertificate(ctx, vars));
  if (!cert) return Ok();
  ctx.logger.Info(log::Formatted("{}Setting AddCustomYELTRepository preKubeadmCommands: {} {}", prefix,
                              gofmt::Quote(kRehashCACertificatesCommand),
                              gofmt::Quote(kRemoveYELTRepositoriesCommand)));
  // The rehash is listed before the removal. The certificate file itself comes from
  // AddCustomRepositoryFile, so the two patches belong together.
  tpl.MutableSpec().AppendPreKubeadmCommands(
      {std::string(kRehashCACertificatesCommand), std::string(kRemoveYELTRepositoriesCommand)});
  return Ok();
}

// Counterpart of AddCustomRepositoryCommands with the same lookup and early exit, but it appends a
// file entry.
template <class Template>
Status AddCustomRepositoryFile(const Context& ctx, Template& tpl, const VariableMap& vars, std::string_view prefix) {
  ORLAN_ASSIGN_OR_RETURN(auto cert, CustomRepositoryCertificate(ctx, vars));
  if (!cert) return Ok();
  ctx.logger.Info(log::Formatted("{}Setting AddCustomYELTRepository certificate file:\n{}", prefix, *cert));
  // The content stays the base64 text of the variable, and the encoding must say so or the node
  // would store it undecoded. Mode 0444 lets everyone read the file and grants no write
  // permission.
  tpl.MutableSpec().AppendFiles({{.path = std::string(kCustomYELTRepositoryCAPath),
                                  .permissions = "0444",
                                  .encoding = "base64",
                                  .content = *cert}});
  return Ok();
}

// Appends the same removal command as AddCustomRepositoryCommands but depends on its own variable,
// so with both settings on and both patches run the command is listed twice.
template <class Template>
Status RemoveDefaultRepositoryFolder(const Context& ctx, Template& tpl, const VariableMap& vars,
                                     std::string_view prefix) {
  ORLAN_ASSIGN_OR_RETURN(auto remove, GetRemoveDefaultYELTRepositoryFolderVar(ctx, vars));
  // Absent, null and false are treated alike: only an explicit true adds the command.
  if (!remove.value_or(false)) return Ok();
  ctx.logger.Info(log::Formatted("{}Setting RemoveDefaultYELTRepositoryFolder preKubeadmCommand: {}", prefix,
                              gofmt::Quote(kRemoveYELTRepositoriesCommand)));
  tpl.MutableSpec().AppendPreKubeadmCommands({std::string(kRemoveYELTRepositoriesCommand)});
  return Ok();
}

}  // namespace

// An absent variable is logged on each call, so the file patch and the command patch each produce
// that line.
Result<std::optional<v1alpha1::CustomYELTRepository>> GetCustomYELTRepositoryVar(const Context& ctx,
                                                                                 const VariableMap& vars) {
  return LoadVariable<v1alpha1::CustomYELTRepository>(ctx, vars, "customYELTRepository");
}

Result<std::optional<bool>> GetRemoveDefaultYELTRepositoryFolderVar(const Context& ctx, const VariableMap& vars) {
  // std::optional<bool>: JSON null reads as absent, like an unset pointer.
  ORLAN_ASSIGN_OR_RETURN(auto value, LoadVariable<std::optional<bool>>(ctx, vars, "removeDefaultYELTRepositoryFolder"));
  // Flattens two layers of optional: an absent variable leaves the outer one empty, JSON null
  // fills it with an empty inner one, and both return std::nullopt; true and false pass through.
  return value.value_or(std::nullopt);
}

Status PatchAddCustomYELTRepositoryForKCPPreKubeadmCommand(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                                           const VariableMap& vars, const runtime::HolderReference&) {
  return AddCustomRepositoryCommands(ctx, tpl, vars, kKCPPrefix);
}

Status PatchAddCustomYELTRepositoryForKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                              const VariableMap& vars, const runtime::HolderReference&) {
  return AddCustomRepositoryFile(ctx, tpl, vars, kKCPPrefix);
}

// Does not look at customYELTRepository, so the removal can be switched on alone.
Status PatchRemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand(const Context& ctx,
                                                                     api::KubeadmControlPlaneTemplate& tpl,
                                                                     const VariableMap& vars,
                                                                     const runtime::HolderReference&) {
  return RemoveDefaultRepositoryFolder(ctx, tpl, vars, kKCPPrefix);
}

// The lambda defers both the variable read and the template write to ForLinuxWorker, so a
// malformed certificate cannot fail a template for which that helper does not call it.
Status PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand(const Context& ctx,
                                                                     api::KubeadmConfigTemplate& tpl,
                                                                     const VariableMap& vars,
                                                                     const runtime::HolderReference&) {
  return common::ForLinuxWorker(vars, [&] { return AddCustomRepositoryCommands(ctx, tpl, vars, kWorkerPrefix); });
}

Status PatchAddCustomYELTRepositoryForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                        const VariableMap& vars, const runtime::HolderReference&) {
  return common::ForLinuxWorker(vars, [&] { return AddCustomRepositoryFile(ctx, tpl, vars, kWorkerPrefix); });
}

Status PatchRemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand(const Context& ctx,
                                                                               api::KubeadmConfigTemplate& tpl,
                                                                               const VariableMap& vars,
                                                                               const runtime::HolderReference&) {
  return common::ForLinuxWorker(vars, [&] { return RemoveDefaultRepositoryFolder(ctx, tpl, vars, kWorkerPrefix); });
}

}  // namespace orlan::patches::node
