#include "patches/controlplane/controlplane.hpp"

#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/controlplane/component_args.hpp"

namespace orlan::patches::controlplane {
namespace {

namespace v1 = api::v1alpha1;

constexpr std::string_view kEnableAide = "systemctl enable aide && systemctl start aide";

// Release-data values that are absent or empty leave their target unchanged.
bool IsSet(const std::optional<std::string>& value) { return value && !value->empty(); }

void CopyIfSet(json::object& target, std::string_view key, const std::optional<std::string>& value) {
  if (IsSet(value)) target[key] = *value;
}

// Fills tls-min-version from the security record; with no security variable
// nothing is set.
void SetTLSMinVersionDefault(api::StringMap& args, const std::optional<v1::Security>& security) {
  if (security) SetDefault(args, "tls-min-version", TLSMinVersionFor(*security));
}

// Fills tls-cipher-suites from tlsCipherSuites when the map lacks it and the
// variable is present (an empty text is set as it is).
Status SetCipherSuitesDefault(api::StringMap& args, const VariableMap& vars) {
  if (args.contains("tls-cipher-suites")) return Ok();
  auto suites = helpers::GetStringVariable(vars, "tlsCipherSuites");
  if (!suites) return FailWrap("could not get tlsCipherSuites", std::move(suites.error()));
  if (suites->has_value()) args["tls-cipher-suites"] = **suites;
  return Ok();
}

}  // namespace

std::optional<api::ObjectView> LocalEtcd(const api::KubeadmControlPlaneTemplate& tpl) {
  const api::KubeadmConfigSpec spec = tpl.Spec();
  if (spec.HasClusterConfiguration()) {
    const json::object& cc = spec.GetClusterConfiguration().Json();
    if (const json::object* etcd = FindObject(cc, "etcd"); etcd != nullptr && etcd->contains("external")) {
      return std::nullopt;
    }
  }
  return spec.GetClusterConfiguration().EtcdLocal();
}

Status PatchControlPlaneCertificateRotation(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                            const VariableMap& vars, const runtime::HolderReference&) {
  ctx.logger.Info("Entering ControlPlaneCertificateRotation, Variables: ");
  if (ctx.logger.Enabled(5)) {
    for (const auto& [name, value] : vars) ctx.logger.InfoV(5, name);
  }
  auto rotation = helpers::DecodeVariable<v1::ControlPlaneCertificateRotation>(
      vars, "controlPlaneCertificateRotation", "could not load controlPlaneCertificateRotation variable",
      "unmarshal controlPlaneCertificateRotation variable");
  if (!rotation) return Fail(std::move(rotation.error()));
  if (!rotation->has_value()) return Ok();
  const v1::ControlPlaneCertificateRotation& r = **rotation;
  if (!r.activate.value_or(false) || r.daysBefore.value_or(0) <= 0) return Ok();

  ctx.logger.Info(fmt::format("Setting controlPlaneCertificateRotation to {}", *r.daysBefore));
  tpl.TemplateSpec().Json().erase("rolloutBefore");  // a new record: nothing else of the old one stays
  tpl.SetCertificatesExpiryDays(*r.daysBefore);
  return Ok();
}

Status PatchControlPlaneTaint(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                              const runtime::HolderReference& holder) {
  auto raw = helpers::GetVariable(vars, "controlPlaneTaint");
  if (!raw) return FailWrap("could not get controlPlaneTaint variable", std::move(raw.error()));
  if (raw->has_value()) {
    auto taint = api::DecodeJson<bool>(helpers::Sanitize(**raw));
    if (!taint) {
      return FailWrap(fmt::format("failed to unmarshal controlPlaneTaint variable, controlPlaneTaintVar.Raw :{}", **raw),
                      std::move(taint.error()));
    }
    if (!*taint) {
      ctx.logger.Info("controlPlaneTaint is not enabled,do initialize");
      const api::KubeadmConfigSpec spec = tpl.Spec();
      spec.GetInitConfiguration().GetNodeRegistration().SetTaints({});
      spec.GetJoinConfiguration().GetNodeRegistration().SetTaints({});
    }
  }
  ctx.logger.Info("[PatchControlPlaneTaint] ControlPlaneTaint holderRef: ",
                  {{"holderRef", fmt::format("{}", holder)}});
  return Ok();
}

Status PatchKcpTemplates(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                         const runtime::HolderReference&) {
  auto version = helpers::GetStringVariable(vars, "builtin.controlPlane.version");
  if (!version || !version->has_value()) return Fail("could not load controlPlane version variable");
  auto data = helpers::DecodeVariable<v1::DOVANData>(vars, "DOVAN_DATA", "could not load DOVAN_DATA variable",
                                                     "unmarshal DOVAN_DATA variable");
  if (!data) return Fail(std::move(data.error()));
  if (!data->has_value()) return Ok();
  auto entry = (*data)->find(**version);
  if (entry == (*data)->end()) return Fail(fmt::format("can not find dovan_data for control plane version {}", **version));

  const v1::KubernetesSpec k8s = entry->second.kubernetesSpec.value_or(v1::KubernetesSpec{});
  ctx.logger.Info(fmt::format("Setting kcp template: {{ imageRepo: {}, etcdImgRepo: {},etcdTag: {}, etcdImgRepo: {},etcdTag: {} }}",
                              k8s.imageRepository.value_or(""), k8s.etcd.imageRepository.value_or(""),
                              k8s.etcd.imageTag.value_or(""), k8s.coredns.imageRepository.value_or(""),
                              k8s.coredns.imageTag.value_or("")));
  const api::KubeadmConfigSpec spec = tpl.Spec();
  if (IsSet(k8s.imageRepository)) CopyIfSet(spec.GetClusterConfiguration().Json(), "imageRepository", k8s.imageRepository);
  if (IsSet(k8s.etcd.imageRepository) || IsSet(k8s.etcd.imageTag)) {
    if (auto etcd = LocalEtcd(tpl)) {
      CopyIfSet(etcd->Json(), "imageRepository", k8s.etcd.imageRepository);
      CopyIfSet(etcd->Json(), "imageTag", k8s.etcd.imageTag);
    } else {
      ctx.logger.InfoV(4, "[PatchKcpTemplates] the template uses external etcd, etcd image left unchanged");
    }
  }
  if (IsSet(k8s.coredns.imageRepository) || IsSet(k8s.coredns.imageTag)) {
    json::object& dns = spec.GetClusterConfiguration().DNS().Json();
    CopyIfSet(dns, "imageRepository", k8s.coredns.imageRepository);
    CopyIfSet(dns, "imageTag", k8s.coredns.imageTag);
  }
  return Ok();
}

Status PatchFileIntegrityMonitoring(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                    const VariableMap& vars, const runtime::HolderReference&) {
  auto security = helpers::DecodeVariable<v1::Security>(vars, "security", "could not load security variable",
                                                        "unmarshal security variable");
  if (!security) return Fail(std::move(security.error()));
  if (!security->has_value()) return Ok();
  const auto& fim = (*security)->fileIntegrityMonitoring;
  if (fim && fim->enabled.value_or(false)) {
    tpl.Spec().AppendPostKubeadmCommands({std::string(kEnableAide)});
  } else {
    ctx.logger.Info("fileIntegrityMonitoring not enabled");
  }
  return Ok();
}

Status PatchInitAPIServerEmptyExtraVolumeArray(const Context& ctx, api::KubeadmControlPlaneTemplate&,
                                               const VariableMap&, const runtime::HolderReference&) {
  // An empty extraVolumes list is left out of the template, so starting the list
  // empty changes nothing that is written; existing volumes stay.
  ctx.logger.Info("[PatchInitApiServerEmptyExtraVolumeArray] init ApiServerEmptyExtraVolumeArray");
  return Ok();
}

Status PatchKubeControllerManagerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                           const VariableMap& vars, const runtime::HolderReference&) {
  constexpr std::string_view kName = "kubeControllerManagerExtraArgs";
  auto loaded = LoadArgsVariable(ctx, vars, kName, "could not load kubeControllerManagerExtraArgs variable");
  if (!loaded) return Fail(std::move(loaded.error()));
  if (!loaded->has_value()) return Ok();
  api::StringMap args = std::move(**loaded);

  SetDefault(args, "cloud-provider", "external");
  if (auto s = SetCipherSuitesDefault(args, vars); !s) return s;
  SetDefault(args, "profiling", "false");
  if (!args.contains("tls-min-version")) {
    auto security = helpers::GetSecurity(vars);
    if (!security) return FailWrap("could not load security variable", std::move(security.error()));
    SetTLSMinVersionDefault(args, *security);
  }

  ctx.logger.Info(SettingArgsLine(kName, args));
  tpl.Spec().GetClusterConfiguration().ControllerManager().SetExtraArgs(args);
  return Ok();
}

Status PatchKubeSchedulerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference&) {
  constexpr std::string_view kName = "kubeSchedulerExtraArgs";
  auto loaded = LoadArgsVariable(ctx, vars, kName, "could not load kubeSchedulerExtraArgs variable");
  if (!loaded) return Fail(std::move(loaded.error()));
  if (!loaded->has_value()) return Ok();
  api::StringMap args = std::move(**loaded);

  if (auto s = SetCipherSuitesDefault(args, vars); !s) return s;
  SetDefault(args, "profiling", "false");
  if (!args.contains("tls-min-version")) {
    auto security = helpers::DecodeVariable<v1::Security>(vars, "security", "could not load security variable",
                                                          "unmarshal security variable");
    if (!security) return Fail(std::move(security.error()));
    SetTLSMinVersionDefault(args, *security);
  }

  ctx.logger.Info(SettingArgsLine(kName, args));
  tpl.Spec().GetClusterConfiguration().Scheduler().SetExtraArgs(args);
  return Ok();
}

}  // namespace orlan::patches::controlplane
