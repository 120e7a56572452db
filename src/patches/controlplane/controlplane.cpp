/*
 * Turns cluster variables into edits of a control-plane template. The patches that edit it first
 * read and decode what they need and return on an error or on nothing to do, then write, so a
 * failed lookup leaves the template as it was. The controller manager and scheduler patches
 * collect their arguments in a local map, fill the gaps through the default helpers and write the
 * finished map in one step. Etcd settings go through LocalEtcd, which keeps etcd.local from being
 * created beside external etcd.
 */
#include "patches/controlplane/controlplane.hpp"

#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/controlplane/component_args.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::controlplane {
namespace {

namespace v1 = api::v1alpha1;

// Joined by &&, so aide is started only after enabling it has succeeded.
constexpr std::string_view kEnableAide = "systemctl enable aide && systemctl start aide";

// Release-data values that are absent or empty leave their target unchanged.
bool IsSet(const std::optional<std::string>& value) { return value && !value->empty(); }

// Copies the image repository and tag that are set.
void CopyIfSet(const api::ImageMeta& target, const v1::Image& image) {
  // Repository and tag are tested apart: an entry with just a tag changes the tag and keeps the
  // template's repository.
  if (IsSet(image.imageRepository)) target.SetImageRepository(*image.imageRepository);
  if (IsSet(image.imageTag)) target.SetImageTag(*image.imageTag);
}

// Fills tls-min-version from the security record; with no security variable
// nothing is set.
void SetTLSMinVersionDefault(api::StringMap& args, const std::optional<v1::Security>& security) {
  if (security) SetDefault(args, "tls-min-version", TLSMinVersionFor(*security));
}

// Fills tls-cipher-suites from tlsCipherSuites when the map lacks it and the
// variable is present (an empty text is set as it is).
Status SetCipherSuitesDefault(api::StringMap& args, const VariableMap& vars) {
  // Tested before the lookup, so a map that brings its own suites does not fail on a bad
  // tlsCipherSuites variable.
  if (args.contains("tls-cipher-suites")) return Ok();
  ORLAN_ASSIGN_OR_RETURN(auto suites, helpers::GetStringVariable(vars, "tlsCipherSuites"),
                         "could not get tlsCipherSuites");
  if (suites.has_value()) args["tls-cipher-suites"] = *suites;
  return Ok();
}

}  // namespace

std::optional<api::LocalEtcd> LocalEtcd(const api::KubeadmControlPlaneTemplate& tpl) {
  // The Find calls look without creating anything, and they have to come first: the Mutable chain
  // below creates etcd.local, which must not happen when external etcd is configured. A template
  // with no spec or no cluster configuration counts as local etcd.
  if (auto spec = tpl.FindSpec()) {
    if (auto cluster = spec->FindClusterConfiguration(); cluster && cluster->UsesExternalEtcd()) return std::nullopt;
  }
  return tpl.MutableSpec().MutableClusterConfiguration().MutableLocalEtcd();
}

Status PatchControlPlaneCertificateRotation(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                            const VariableMap& vars, const runtime::HolderReference&) {
  ctx.logger.Info("Entering ControlPlaneCertificateRotation, Variables: ");
  // The level is tested once, so the walk over the variables is skipped when nothing would be
  // logged. Names are written, not values.
  if (ctx.logger.Enabled(5)) {
    for (const auto& [name, value] : vars) ctx.logger.InfoV(5, name);
  }
  ORLAN_ASSIGN_OR_RETURN(const auto& rotation, helpers::DecodeVariable<v1::ControlPlaneCertificateRotation>(
                                            vars, "controlPlaneCertificateRotation",
                                            "could not load controlPlaneCertificateRotation variable",
                                            "unmarshal controlPlaneCertificateRotation variable"));
  if (!rotation.has_value()) return Ok();
  const v1::ControlPlaneCertificateRotation& r = *rotation;
  // An unset activate counts as false and an unset daysBefore as 0, so past this line daysBefore
  // holds a positive number and may be dereferenced. For example, activate true with daysBefore 90
  // goes on and writes 90, while activate true with 0, -1 or no daysBefore leaves the template
  // alone.
  if (!r.activate.value_or(false) || r.daysBefore.value_or(0) <= 0) return Ok();

  ctx.logger.Info(log::Formatted("Setting controlPlaneCertificateRotation to {}", *r.daysBefore));
  tpl.SetCertificatesExpiryDays(*r.daysBefore);
  return Ok();
}

Status PatchControlPlaneTaint(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                              const runtime::HolderReference& holder) {
  // The raw text is fetched separately from the decoding because the error message below quotes
  // it.
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, "controlPlaneTaint"),
                         "could not get controlPlaneTaint variable");
  if (raw.has_value()) {
    auto taint = helpers::DecodeVariableText<bool>(vars, "controlPlaneTaint", *raw);
    if (!taint) {
      return FailWrap(fmt::format("failed to unmarshal controlPlaneTaint variable, controlPlaneTaintVar.Raw :{}", *raw),
                      std::move(taint.error()));
    }
    if (!*taint) {
      ctx.logger.Info("controlPlaneTaint is not enabled,do initialize");
      const api::KubeadmConfigSpec spec = tpl.MutableSpec();
      // The list is set to empty rather than left out: kubeadm gives a control-plane node its
      // default taint when the taints are unset, and none when the list is empty. Init covers the
      // first node and join the later ones, so both are needed.
      spec.MutableInitConfiguration().MutableNodeRegistration().SetTaints({});
      spec.MutableJoinConfiguration().MutableNodeRegistration().SetTaints({});
    }
  }
  ctx.logger.Info("[PatchControlPlaneTaint] ControlPlaneTaint holderRef: ", {{"holderRef", fmt::format("{}", holder)}});
  return Ok();
}

Status PatchKcpTemplates(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                         const runtime::HolderReference&) {
  auto version = helpers::GetStringVariable(vars, "builtin.controlPlane.version");
  // A failed lookup and an absent version end in the same error. This test precedes the release
  // data, so a missing version is an error even when DOVAN_DATA is absent.
  if (!version || !version->has_value()) return Fail("could not load controlPlane version variable");
  ORLAN_ASSIGN_OR_RETURN(const auto& data, common::DovanDataVariable(vars));
  if (!data.has_value()) return Ok();
  // The version text is used as the key unchanged; nothing here adds or strips a leading "v".
  auto entry = data->find(std::string(**version));
  if (entry == data->end()) return Fail(fmt::format("can not find dovan_data for control plane version {}", **version));

  // Used for an entry without kubernetesSpec, so the code below needs no null tests: its unset
  // fields log as empty texts and write nothing. It must outlive the reference k8s.
  const v1::KubernetesSpec none;
  const v1::KubernetesSpec& k8s = entry->second.kubernetesSpec ? *entry->second.kubernetesSpec : none;
  ctx.logger.Info(log::Formatted(
      "Setting kcp template: {{ imageRepo: {}, etcdImgRepo: {},etcdTag: {}, etcdImgRepo: {},etcdTag: {} }}",
      k8s.imageRepository.value_or(""), k8s.etcd.imageRepository.value_or(""), k8s.etcd.imageTag.value_or(""),
      k8s.coredns.imageRepository.value_or(""), k8s.coredns.imageTag.value_or("")));
  const api::KubeadmConfigSpec spec = tpl.MutableSpec();
  if (IsSet(k8s.imageRepository)) spec.MutableClusterConfiguration().SetImageRepository(*k8s.imageRepository);
  // Tested before LocalEtcd is called, because that call creates etcd.local when it is missing.
  // Release data without an etcd image therefore adds no empty etcd.local.
  if (IsSet(k8s.etcd.imageRepository) || IsSet(k8s.etcd.imageTag)) {
    if (auto etcd = LocalEtcd(tpl)) {
      CopyIfSet(*etcd, k8s.etcd);
    } else {
      // External etcd is not an error here: the cluster image repository and the CoreDNS image are
      // still written.
      ctx.logger.InfoV(4, "[PatchKcpTemplates] the template uses external etcd, etcd image left unchanged");
    }
  }
  // The same guard as for etcd: the DNS section is reached only when there is a value to put in
  // it.
  if (IsSet(k8s.coredns.imageRepository) || IsSet(k8s.coredns.imageTag)) {
    CopyIfSet(spec.MutableClusterConfiguration().MutableDNS(), k8s.coredns);
  }
  return Ok();
}

Status PatchFileIntegrityMonitoring(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                    const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(const auto& security, common::SecurityVariable(vars));
  if (!security.has_value()) return Ok();
  const auto& fim = security->fileIntegrityMonitoring;
  // A missing fileIntegrityMonitoring record, an unset enabled and an explicit false all lead to
  // the log line and no command.
  if (fim && fim->enabled.value_or(false)) {
    tpl.MutableSpec().AppendPostKubeadmCommands({std::string(kEnableAide)});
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
  ORLAN_ASSIGN_OR_RETURN(auto loaded,
                         LoadArgsVariable(ctx, vars, kName, "could not load kubeControllerManagerExtraArgs variable"));
  // Only an absent variable stops here. An empty map goes on and replaces the template's arguments
  // with the defaults alone.
  if (!loaded.has_value()) return Ok();
  api::StringMap args = std::move(*loaded);

  // SetDefault keeps a key that is already there. Given {profiling: "true"}, the result has
  // cloud-provider "external" and profiling still "true".
  SetDefault(args, "cloud-provider", "external");
  ORLAN_RETURN_IF_ERROR(SetCipherSuitesDefault(args, vars));
  SetDefault(args, "profiling", "false");
  // The security record is read only when the map lacks the key, so a security variable that
  // cannot be decoded fails the patch in that case alone.
  if (!args.contains("tls-min-version")) {
    ORLAN_ASSIGN_OR_RETURN(const auto& security, common::SecurityVariable(vars), "could not load security variable");
    SetTLSMinVersionDefault(args, security);
  }

  ctx.logger.Info(SettingArgsLine(kName, args));
  // Written after the last step that can fail, so an error above leaves the old arguments in
  // place.
  tpl.MutableSpec().MutableClusterConfiguration().MutableControllerManager().SetExtraArgs(args);
  return Ok();
}

Status PatchKubeSchedulerExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference&) {
  constexpr std::string_view kName = "kubeSchedulerExtraArgs";
  ORLAN_ASSIGN_OR_RETURN(auto loaded,
                         LoadArgsVariable(ctx, vars, kName, "could not load kubeSchedulerExtraArgs variable"));
  if (!loaded.has_value()) return Ok();
  api::StringMap args = std::move(*loaded);

  // No cloud-provider default as for the controller manager: kube-scheduler has no such flag and
  // would refuse to start with it.
  ORLAN_RETURN_IF_ERROR(SetCipherSuitesDefault(args, vars));
  SetDefault(args, "profiling", "false");
  if (!args.contains("tls-min-version")) {
    ORLAN_ASSIGN_OR_RETURN(const auto& security, common::SecurityVariable(vars));
    SetTLSMinVersionDefault(args, security);
  }

  ctx.logger.Info(SettingArgsLine(kName, args));
  tpl.MutableSpec().MutableClusterConfiguration().MutableScheduler().SetExtraArgs(args);
  return Ok();
}

}  // namespace orlan::patches::controlplane
