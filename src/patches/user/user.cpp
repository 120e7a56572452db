/*
 * Writes the login user into the control-plane and worker templates. Both entry points go through
 * one function template, which decodes the user variable, checks its SSH keys and then replaces
 * the user list. They differ in template type and log text, and the worker one runs through
 * common::ForLinuxWorker.
 */
#include "patches/user/user.hpp"

#include <fmt/format.h>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"

namespace orlan::patches::user {
namespace {

constexpr std::string_view kNodeUserName = "caplar";
constexpr std::string_view kNodeUserSudo = "ALL=(ALL) NOPASSWD:ALL";

// Replaces the users of the template's kubeadm config by the node user; no
// change without a user variable.
template <class Template>
Status SetNodeUser(const Context& ctx, Template& tpl, const VariableMap& vars, std::string_view log_text) {
  ORLAN_ASSIGN_OR_RETURN(const auto& variable, helpers::DecodeVariable<api::v1alpha1::User>(
                                            vars, "user", "could not load user variable", "unmarshal user variable"));
  if (!variable.has_value()) return Ok();
  // The bootstrap provider writes each key unquoted as a YAML list item of the
  // user data.
  const std::vector<std::string> none;
  // Both branches are const lvalues, so this binds without a copy; none has to outlive keys.
  const std::vector<std::string>& keys = variable->sshAuthorizedKeys ? *variable->sshAuthorizedKeys : none;
  // Each key is checked before the template is touched, so a bad one leaves the users as they
  // were. The index counts from zero: a bad second key is reported as sshAuthorizedKeys[1].
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto problem = helpers::SSHAuthorizedKeyProblem(keys[i])) {
      return Fail(helpers::InvalidVariable("user", fmt::format("sshAuthorizedKeys[{}]", i), *problem));
    }
  }
  ctx.logger.Info(log_text);
  api::User node_user{.name = std::string(kNodeUserName), .sudo = std::string(kNodeUserSudo)};
  node_user.sshAuthorizedKeys = keys;
  // A user variable without keys still gets here and sets the node user with an empty key list.
  tpl.MutableSpec().SetUsers({std::move(node_user)});
  return Ok();
}

}  // namespace

Status PatchKcpUser(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                    const runtime::HolderReference&) {
  return SetNodeUser(ctx, tpl, vars, "Setting kcp template users...");
}

Status PatchWorkerUser(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                       const runtime::HolderReference&) {
  return common::ForLinuxWorker(
      vars, [&] { return SetNodeUser(ctx, tpl, vars, "Setting KubeadmConfigTemplate template users..."); });
}

}  // namespace orlan::patches::user
