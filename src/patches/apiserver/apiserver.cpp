/*
 * Copies API server settings from cluster variables into the kubeadm control plane template: extra
 * arguments, local endpoint port and advertise address, control plane timeout and certificate
 * SANs. The four patch functions follow one pattern: read the variable through the helpers, return
 * Ok with the template untouched when it is absent, otherwise write through `tpl.MutableSpec()`.
 * They write different fields and pass nothing to one another, so they need no order among
 * themselves. Within the extra arguments patch the order does matter, because values given by the
 * user are looked at before defaults are filled in.
 */
#include "patches/apiserver/apiserver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/controlplane/component_args.hpp"
#include "util/duration.hpp"
#include "util/log_format.hpp"
#include "util/semver.hpp"

namespace orlan::patches::apiserver {
namespace {

namespace v1 = api::v1alpha1;
using controlplane::SetDefault;

// The first Kubernetes version whose API server no longer accepts
// --cloud-provider (only "external" would be valid and it is the default).
constexpr std::string_view kCloudProviderRemovedIn = "v1.33.0";

// Wildcard advertise addresses: kubeadm needs an IP address here, not a CIDR.
constexpr std::string_view kAnyIPv4 = "0.0.0.0";
constexpr std::string_view kAnyIPv6 = "::";

constexpr std::string_view kInitAdvertiseLog =
    "Setting kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.InitConfiguration.LocalAPIEndpoint.AdvertiseAddress to ";
constexpr std::string_view kJoinAdvertiseLog =
    "Setting kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.JoinConfiguration.ControlPlane.LocalAPIEndpoint."
    "AdvertiseAddress to ";

// True when the control plane should advertise on the IPv6 wildcard: IPv6
// clusters and dual-stack clusters whose network variable says ipv6Primary.
Result<bool> AdvertiseIPv6(const VariableMap& vars) {
  // A missing family (no builtin.cluster or no network in it) equals neither constant below, so it
  // ends as false and the IPv4 wildcard is used.
  ORLAN_ASSIGN_OR_RETURN(auto family, helpers::GetIPFamily(vars), "could not evaluate the ip family");
  if (family == v1::IPFamilyType::kIPv6) return true;
  if (family != v1::IPFamilyType::kDualStack) return false;
  // Read for dual-stack clusters alone: a malformed network variable causes no error here for a
  // single-family cluster.
  ORLAN_ASSIGN_OR_RETURN(const auto& network,
                         helpers::DecodeVariable<v1::Network>(vars, "network", "could not load network variable",
                                                              "unmarshal network variable"));
  // Dual-stack without a network variable, or with ipv6Primary unset, advertises on IPv4.
  return network.has_value() && network->ipv6Primary.value_or(false);
}

}  // namespace

// Without apiServerExtraArgs nothing happens at all, not even the defaults for cipher suites,
// profiling or the TLS version. The template is written once, after the last step that can fail,
// so an error leaves it as it was.
Status PatchAPIServerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                               const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto& loaded, helpers::DecodeVariable<api::StringMap>(
                                          vars, "apiServerExtraArgs", "could not load apiServerExtraArgs variable",
                                          "unmarshal apiServerExtraArgs variable"));
  if (!loaded.has_value()) return Ok();
  // `loaded` is const, so this makes a copy despite the move. The memo's record must stay intact
  // for other patches that read the same variable.
  api::StringMap args = std::move(*loaded);

  ORLAN_ASSIGN_OR_RETURN(auto cipher_suites, helpers::GetStringVariable(vars, "tlsCipherSuites"),
                         "could not load tlsCipherSuites variable");
  ctx.logger.Info(controlplane::SettingArgsLine("apiServerExtraArgs", args));

  if (cipher_suites.has_value()) SetDefault(args, "tls-cipher-suites", *cipher_suites);

  // The version is mandatory from here on: a read error and an absent variable give the same
  // message, without the cause.
  auto version = helpers::GetStringVariable(vars, "builtin.controlPlane.version");
  if (!version || !version->has_value()) return Fail("could not load controlPlane version variable");
  std::string_view k8s_version = **version;
  // Cuts build metadata before comparing: "v1.32.4+build.1" becomes "v1.32.4". Without a "+", find
  // gives npos and substr keeps the whole text.
  k8s_version = k8s_version.substr(0, k8s_version.find('+'));
  const bool cloud_provider_removed = semver::CompareKube(k8s_version, kCloudProviderRemovedIn) >= 0;
  if (cloud_provider_removed) {
    // Removes the argument even when the user set it, since an API server from v1.33.0 on would
    // not accept it.
    args.erase("cloud-provider");
  } else {
    SetDefault(args, "cloud-provider", "external");
  }

  SetDefault(args, "profiling", "false");
  ORLAN_RETURN_IF_ERROR(setTLSMinVersion(args, vars), "could not set tls min version");

  // Logged a second time because the first line shows the user's arguments and this one the final
  // set with defaults applied.
  ctx.logger.Info(controlplane::SettingArgsLine("apiServerExtraArgs", args));
  tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer().SetExtraArgs(args);
  return Ok();
}

// A tls-min-version already in `args` wins, whatever its value, and the security variable is then
// not read, so its errors cannot surface. Without a security variable the argument stays unset.
Status setTLSMinVersion(api::StringMap& args, const VariableMap& vars) {
  if (args.contains("tls-min-version")) return Ok();
  ORLAN_ASSIGN_OR_RETURN(const auto& security, common::SecurityVariable(vars, "could not load securityVar variable"));
  if (!security.has_value()) return Ok();
  args["tls-min-version"] = controlplane::TLSMinVersionFor(*security);
  return Ok();
}

// Both variables are decoded before either is judged, so a malformed halvarAPIServerHAProvider
// fails the patch even when no port is given.
Status PatchAPIServerEndpointConfiguration(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(
      const auto& port, helpers::DecodeVariable<int64_t>(vars, "apiServerPort", "could not load apiServerPort variable",
                                                  "failed to unmarshal apiServerPort variable"));
  ORLAN_ASSIGN_OR_RETURN(const auto& ha_provider,
                         helpers::DecodeVariable<bool>(vars, "halvarAPIServerHAProvider",
                                                       "could not load halvarAPIServerHAProvider variable",
                                                       "failed to unmarshal halvarAPIServerHAProvider variable"));
  // A port of 0 or below counts as not set. An absent provider flag counts as false; when it is
  // true, port and address are both left alone.
  if (!port.has_value() || *port < 1 || ha_provider.value_or(false)) return Ok();

  const int64_t bind_port = *port;
  ctx.logger.Info(log::Formatted(
      "Setting kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.InitConfiguration.LocalAPIEndpoint.BindPort to {}",
      bind_port));
  ctx.logger.Info(log::Formatted(
      "Setting kcpTemplate.Spec.Template.Spec.KubeadmConfigSpec.JoinConfiguration.ControlPlane.LocalAPIEndpoint."
      "BindPort to {}",
      bind_port));

  api::KubeadmConfigSpec spec = tpl.MutableSpec();
  const api::APIEndpoint init_endpoint = spec.MutableInitConfiguration().MutableLocalAPIEndpoint();
  const api::APIEndpoint join_endpoint = spec.MutableJoinConfiguration().MutableControlPlaneLocalAPIEndpoint();
  // Keeps the low 32 bits: 6443 stays 6443, and 4294973739 (2^32 + 6443) gives 6443 as well. The
  // log lines above show the 64-bit value.
  const auto port32 = static_cast<int32_t>(static_cast<uint32_t>(bind_port));  // the field is 32 bits wide
  // Port and IPv4 wildcard are set before the IP family is known; the loop at the end replaces the
  // address once it is.
  for (const api::APIEndpoint& endpoint : {init_endpoint, join_endpoint}) {
    endpoint.SetBindPort(port32);
    endpoint.SetAdvertiseAddress(kAnyIPv4);
  }

  ORLAN_ASSIGN_OR_RETURN(auto ipv6, AdvertiseIPv6(vars));
  const std::string_view address = ipv6 ? kAnyIPv6 : kAnyIPv4;
  ctx.logger.Info(log::Formatted("{}{}", kInitAdvertiseLog, address));
  ctx.logger.Info(log::Formatted("{}{}", kJoinAdvertiseLog, address));
  for (const api::APIEndpoint& endpoint : {init_endpoint, join_endpoint}) endpoint.SetAdvertiseAddress(address);
  return Ok();
}

// The template receives the duration as parsed and formatted again, not the user's spelling. Text
// that does not parse ends the patch before the template is touched.
Status PatchAPIServerEndPointTimeout(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                     const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto text, helpers::GetStringVariable(vars, "apiServerEndpointTimeout"),
                         "could not load apiServerEndpointTimeout variable");
  if (!text.has_value()) return Ok();
  ORLAN_ASSIGN_OR_RETURN(auto timeout, duration::Parse(*text), "could not parse apiServerEndpointTimeout variable");
  const std::string canonical = duration::Format(timeout);
  ctx.logger.Info(log::Formatted("Setting apiServerEndpointTimeout {}", canonical));
  tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer().SetTimeoutForControlPlane(canonical);
  return Ok();
}

Status PatchAPIServerAdditonalFQDN(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference&) {
  // Decoded without the clean-up, so an escaped quote inside a name reaches the JSON decoder as a
  // normal escape instead of ending the string early.
  ORLAN_ASSIGN_OR_RETURN(const auto& names, helpers::DecodeVariable<std::vector<std::string>>(
                                         vars, "additionalFQDN", "could not get additionalFQDN variable",
                                         "unmarshal additionalFQDN variable",
                                         /*sanitize=*/false));
  // An empty list is present, not absent, so it goes on and is handed to SetCertSANs.
  if (!names.has_value()) return Ok();
  ctx.logger.Info(log::Formatted("Setting certSANs to [{}]", fmt::join(*names, ",")));
  tpl.MutableSpec().MutableClusterConfiguration().MutableAPIServer().SetCertSANs(*names);
  return Ok();
}

}  // namespace orlan::patches::apiserver
