/*
 * Completes the etcdExtraArgs map with defaults and writes it through the control-plane patches'
 * LocalEtcd, which yields nothing for external etcd.
 */
#include "patches/etcd/etcd.hpp"

#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/controlplane/component_args.hpp"
#include "patches/controlplane/controlplane.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::etcd {

Status PatchEtcdExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                          const runtime::HolderReference&) {
  constexpr std::string_view kName = "etcdExtraArgs";
  ORLAN_ASSIGN_OR_RETURN(auto loaded,
                         controlplane::LoadArgsVariable(ctx, vars, kName, "could not load etcdExtraArgs variable"));
  if (!loaded.has_value()) return Ok();
  api::StringMap args = std::move(*loaded);

  controlplane::SetDefault(args, "auto-tls", "false");
  // Etcd names this flag cipher-suites, without the "tls-" prefix of the Kubernetes components,
  // though the value comes from the same variable.
  if (!args.contains("cipher-suites")) {
    auto suites = helpers::GetStringVariable(vars, "tlsCipherSuites");
    // Logged before the error is returned, so suites is tested first; a failed lookup logs an
    // empty text.
    ctx.logger.Info(log::Formatted("Getting tlsCipherSuites {}", suites && suites->has_value() ? **suites : ""));
    if (!suites) return FailWrap("could not get tlsCipherSuites", std::move(suites.error()));
    if (suites->has_value()) args["cipher-suites"] = **suites;
  }

  ctx.logger.Info(controlplane::SettingArgsLine(kName, args));
  // Called after the last step that can fail, because LocalEtcd may create etcd.local in the
  // template.
  if (auto local = controlplane::LocalEtcd(tpl)) {
    local->SetExtraArgs(args);
  } else {
    ctx.logger.InfoV(4, "[PatchEtcdExtraArgs] the template uses external etcd, etcd arguments left unchanged");
  }
  return Ok();
}

}  // namespace orlan::patches::etcd
