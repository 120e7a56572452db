// The infrastructure cluster template: control-plane endpoint, Domara server
// connection and the identity that holds the Domara credentials.
#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/norvane/norvane.hpp"
#include "util/gofmt.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::norvane {

namespace {

// Stays in force when apiServerPort is absent or below 1; 6443 is the customary port of a
// Kubernetes API server.
constexpr int32_t kDefaultAPIServerPort = 6443;

}  // namespace

// Both variables are read before the template is touched, so an error in either one leaves the
// endpoint as it was. Host and port are then written together in a single call.
Status PatchClusterControlPlaneEndpoint(const Context& ctx, api::NorvaneClusterTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto endpoint, helpers::GetStringVariable(vars, "apiServerEndpoint"),
                         "could not get variable apiServerEndpoint");
  ORLAN_ASSIGN_OR_RETURN(const auto& port_var,
                         helpers::DecodeVariable<int64_t>(vars, "apiServerPort", "could not get variable apiServerPort",
                                                          "failed to unmarshal apiServerPort variable"));

  int32_t port = kDefaultAPIServerPort;
  if (port_var.has_value()) {
    const int64_t value = *port_var;
    if (value >= 1) {
      port = static_cast<int32_t>(value);  // keeps the low-order 32 bits
    } else {
      // An unusable port is no error: with apiServerPort 0 or -5 the warning is logged, port keeps
      // 6443 and the patch still succeeds.
      ctx.logger.Info(log::Formatted("[WARN] Can't set ControlPlaneEndpoint.Port to {}, invalid port value", value));
    }
  }
  // An absent apiServerEndpoint becomes an empty host, which is written along with the port.
  const std::string host(endpoint.value_or(""));

  ctx.logger.Info(log::Formatted("Setting ControlPlaneEndpoint.Host to {}", host));
  ctx.logger.Info(log::Formatted("Setting ControlPlaneEndpoint.Port to {}", port));
  tpl.MutableSpec().SetControlPlaneEndpoint(host, port);
  return Ok();
}

// Works in two stages, first the server connection and then the identity. A failure in the second
// stage returns an error after the first has already changed tpl, so a caller must not take an
// error to mean an untouched template.
Status PatchNorvaneClusterTemplate(const Context& ctx, api::NorvaneClusterTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto& domara,
                         helpers::DecodeVariable<api::v1alpha1::Domara>(vars, "domara", "could not get variable domara",
                                                                        "failed to unmarshal domara variable",
                                                                        /*sanitize=*/false));
  if (!domara.has_value()) {
    ctx.logger.Info("domara cluster variable not found");
  } else {
    const auto& d = *domara;
    // The thumbprint is optional and an absent one leaves the template's value alone, whereas the
    // server below is written whenever the domara variable exists.
    if (d.tlsThumbprint) {
      ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.Thumbprint to {}", gofmt::Quote(*d.tlsThumbprint)));
      tpl.MutableSpec().SetThumbprint(*d.tlsThumbprint);
    }
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.Server to {}", d.server));
    tpl.MutableSpec().SetServer(d.server);
  }

  ORLAN_ASSIGN_OR_RETURN(const auto& identity, helpers::DecodeVariable<api::v1alpha1::IdentityRef>(
                                            vars, "identityRef", "could not get variable identityRef",
                                            "failed to unmarshal identityRef variable",
                                            /*sanitize=*/false));
  // An explicit identity wins, and the early return keeps the fallback below from overwriting it.
  if (identity.has_value()) {
    const auto& ref = *identity;
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.IdentityRef.Kind to {}", ref.kind));
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.IdentityRef.Name to {}", ref.name));
    tpl.MutableSpec().SetIdentityRef(ref.kind, ref.name);
    return Ok();
  }

  // Without an explicit identity the credentials are the Secret named after the cluster.
  ctx.logger.Info("identityRef cluster variable not found, using builtin cluster variable");
  // Read only on the fallback path, so trouble with the builtin variables cannot fail a cluster
  // that names its identity.
  ORLAN_ASSIGN_OR_RETURN(const auto& cluster, helpers::GetBuildInClusterFromTemplateVariables(vars),
                         "failed to get builtin cluster");
  // For a cluster named "demo" the reference becomes kind Secret, name demo. When the builtin data
  // holds no cluster, the template keeps the identity it had and the patch still succeeds.
  if (cluster.has_value()) {
    const std::string& name = cluster->name;
    ctx.logger.Info("Setting Spec.Template.Spec.IdentityRef.Kind to Secret");
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.IdentityRef.Name to {}", name));
    tpl.MutableSpec().SetIdentityRef("Secret", name);
  }
  return Ok();
}

Status PatchControlPlaneZoneMatchingLabels(const Context& ctx, api::NorvaneClusterTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto& labels,
                         helpers::DecodeVariable<api::StringMap>(
                             vars, "controlPlaneZoneMatchingLabels", "could not get controlPlaneZoneMatchingLabels",
                             "failed to unmarshal controlPlaneZoneMatchingLabels variable"));
  // An empty map counts as absent. It therefore cannot be used to clear labels that the template
  // already carries.
  if (!labels.has_value() || labels->empty()) return Ok();
  ctx.logger.Info(log::Formatted("Setting controlPlaneZoneMatchingLabels to {}", gofmt::Map(*labels)));
  tpl.MutableSpec().SetFailureDomainMatchLabels(*labels);
  return Ok();
}

}  // namespace orlan::patches::norvane
