// The kube-vip static pod: kube-vip holds the control-plane endpoint address on
// one control-plane node at a time (ARP, leader election) unless the Halvar
// load balancer serves the API server.
#include "patches/network/kube_vip.hpp"

#include <fmt/format.h>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/network/network.hpp"
#include "util/semver.hpp"
#include "util/yaml.hpp"

namespace orlan::patches::network {
namespace {

constexpr int64_t kDefaultAPIServerPort = 6443;
constexpr std::string_view kAdminKubeconfig = "/etc/kubernetes/admin.conf";
constexpr std::string_view kSuperAdminKubeconfig = "/etc/kubernetes/super-admin.conf";
// From this version kubeadm gives admin.conf its rights only after the control
// plane is up, so kube-vip starts with super-admin.conf.
constexpr std::string_view kSuperAdminFrom = "v1.29.0";
// Switches the manifest back to admin.conf once kubeadm is done; it matches the
// plain line the YAML writer produces for the volume's host path.
constexpr std::string_view kBackToAdminCommand =
    "sed -i 's#path: /etc/kubernetes/super-admin.conf#path: /etc/kubernetes/admin.conf#' "
    "/etc/kubernetes/manifests/kube-vip.yaml";
constexpr std::string_view kHostsContent = "127.0.0.1 localhost kubernetes";

bool usesSuperAdmin(std::string_view version) { return semver::CompareKube(version, kSuperAdminFrom) >= 0; }

}  // namespace

Result<std::string> parseKubeVipRequiredVariable(const VariableMap& vars, std::string_view name) {
  ORLAN_ASSIGN_OR_RETURN(auto value, helpers::GetStringVariable(vars, name),
                         fmt::format("could not get variable {}", name));
  if (!value.has_value()) return Fail(fmt::format("could not find {} variable", name));
  return std::move(*value);
}

Result<std::string> parseDOVANDataKubeVipImagePath(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto version, helpers::GetStringVariable(vars, "builtin.controlPlane.version"),
                         "could not load controlPlane version variable");
  if (!version.has_value()) return Fail("could not find controlPlane version");
  ORLAN_ASSIGN_OR_RETURN(auto data, common::DovanDataVariable(vars));
  if (!data.has_value()) return Fail("could not find DOVAN_DATA");

  auto entry = data->find(*version);
  if (entry == data->end()) return Fail(fmt::format("can not find DOVAN_DATA for control plane version {}", *version));
  const auto& spec = entry->second.kubernetesSpec;
  if (spec && spec->kube_vip && spec->kube_vip->imageRepository && spec->kube_vip->imageTag) {
    // kubelet refuses the whole image reference otherwise (InvalidImageName).
    if (auto problem = helpers::ImageTagProblem(*spec->kube_vip->imageTag)) {
      return Fail(helpers::InvalidVariable("DOVAN_DATA",
                                           fmt::format("{}.kubernetesSpec.kube-vip.imageTag", entry->first), *problem));
    }
    return fmt::format("{}/kube-vip:{}", *spec->kube_vip->imageRepository, *spec->kube_vip->imageTag);
  }
  return Fail("could not find kube vip image path in DOVAN_DATA");
}

Result<FoundBool> parseKubeVipLoadBalancerProvider(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, "kubeVipLoadBalancerProvider"),
                         "could not get variable kubeVipLoadBalancerProvider");
  if (!raw.has_value()) return FoundBool{};
  ORLAN_ASSIGN_OR_RETURN(auto value, helpers::DecodeVariableText<bool>(vars, "kubeVipLoadBalancerProvider", *raw),
                         "failed to unmarshal kubeVipLoadBalancerProvider variable");
  return FoundBool{value, true};
}

Result<FoundPort> parseAPIServerPort(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, "apiServerPort"),
                         "could not load apiServerPort variable");
  if (!raw.has_value()) return FoundPort{};
  ORLAN_ASSIGN_OR_RETURN(auto port, helpers::DecodeVariableText<int64_t>(vars, "apiServerPort", *raw),
                         "failed to unmarshal apiServerPort variable");
  if (port < 1) return FoundPort{};
  return FoundPort{port, true};
}

Result<KubeVipVariables> prepareKubeVipVariables(const VariableMap& vars) {
  KubeVipVariables v;
  ORLAN_ASSIGN_OR_RETURN(auto endpoint, parseKubeVipRequiredVariable(vars, "apiServerEndpoint"));
  v.endpoint = std::move(endpoint);
  ORLAN_ASSIGN_OR_RETURN(auto vip_interface, parseKubeVipRequiredVariable(vars, "vipNetworkInterface"));
  v.vipInterface = std::move(vip_interface);
  ORLAN_ASSIGN_OR_RETURN(auto image, parseDOVANDataKubeVipImagePath(vars));
  v.image = std::move(image);
  ORLAN_ASSIGN_OR_RETURN(auto load_balancer, parseKubeVipLoadBalancerProvider(vars));
  v.loadBalancer = load_balancer.found && load_balancer.value;
  ORLAN_ASSIGN_OR_RETURN(auto port, parseAPIServerPort(vars), "could not load apiServerPort variable");
  v.port = port.found ? port.port : kDefaultAPIServerPort;
  ORLAN_ASSIGN_OR_RETURN(auto version, helpers::GetClusterVersionFromKCP(vars),
                         "could not get error from kcp variables");
  v.version = std::move(version);
  return v;
}

KubeVipPod newKubeVipPod(const KubeVipVariables& v) {
  Container container{
      .args = {"manager"},
      .env =
          {
              {"cp_enable", "true"},
              {"svc_enable", v.loadBalancer ? "true" : "false"},
              {"vip_arp", "true"},
              {"vip_leaderelection", "true"},
              {"address", v.endpoint},
              {"port", std::to_string(v.port)},
              {"vip_interface", v.vipInterface},
              {"vip_leaseduration", "30"},
              {"vip_renewdeadline", "20"},
              {"vip_retryperiod", "4"},
          },
      .image = v.image,
      .imagePullPolicy = "IfNotPresent",
      .name = "kube-vip",
      .resources = {},
      .securityContext = {.capabilities = {.add = {"NET_ADMIN", "NET_RAW"}}},
      .volumeMounts = {{std::string(kAdminKubeconfig), "kubeconfig"}, {"/etc/hosts", "etc-hosts"}},
  };
  const std::string_view kubeconfig = usesSuperAdmin(v.version) ? kSuperAdminKubeconfig : kAdminKubeconfig;
  return KubeVipPod{
      .apiVersion = "v1",
      .kind = "Pod",
      .metadata = {.creationTimestamp = std::nullopt, .name = "kube-vip", .namespace_ = "kube-system"},
      .spec =
          {
              .containers = {std::move(container)},
              .hostNetwork = true,
              .hostAliases = {},
              .volumes = {{{std::string(kubeconfig), "File"}, "kubeconfig"},
                          {{std::string(kKubeVipHostsPath), "File"}, "etc-hosts"}},
          },
      .status = {},
  };
}

Result<api::File> kubeVipFile(const KubeVipVariables& v) {
  ORLAN_ASSIGN_OR_RETURN(auto manifest, yaml::Emit(api::Encode(newKubeVipPod(v))));
  return api::File{.path = std::string(kKubeVipManifestPath), .owner = "root:root", .content = std::move(manifest)};
}

Status PatchKubeVipKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                           const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto halvar, helpers::GetHALVARAPIServerHAProvider(vars),
                         "could not load halvarAPIServerHAProvider variable");
  if (halvar.value_or(false)) return Ok();

  auto v = prepareKubeVipVariables(vars);
  if (!v) {
    ctx.logger.Error(v.error(), "Failed to patch kube vip static pod");
    return FailWrap("Failed to get variables to deploy kube vip", std::move(v.error()));
  }
  auto manifest = kubeVipFile(*v);
  if (!manifest) {
    ctx.logger.Error(manifest.error(), "Failed to serialize kube vip static pod yaml");
    return FailWrap("Failed to serialize kube vip static pod yaml", std::move(manifest.error()));
  }

  const api::KubeadmConfigSpec spec = tpl.MutableSpec();
  ctx.logger.Info("Patch kube vip static pod yaml\n");
  spec.AppendFiles({std::move(*manifest)});
  ctx.logger.Info("Patch etc hosts file for kube-vip");
  spec.AppendFiles({api::File{.path = std::string(kKubeVipHostsPath),
                              .owner = "root:root",
                              .permissions = "0644",
                              .content = std::string(kHostsContent)}});
  if (usesSuperAdmin(v->version)) {
    ctx.logger.Info("Patch post start hook for kube-vip");
    spec.AppendPostKubeadmCommands({std::string(kBackToAdminCommand)});
  }
  return Ok();
}

}  // namespace orlan::patches::network
