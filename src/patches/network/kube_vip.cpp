// The kube-vip static pod: kube-vip holds the control-plane endpoint address on
// one control-plane node at a time (ARP, leader election) unless the Halvar
// load balancer serves the API server.
#include "patches/network/kube_vip.hpp"

#include <fmt/format.h>

#include "helpers/variables.hpp"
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
  auto value = helpers::GetStringVariable(vars, name);
  if (!value) return FailWrap(fmt::format("could not get variable {}", name), std::move(value.error()));
  if (!value->has_value()) return Fail(fmt::format("could not find {} variable", name));
  return std::move(**value);
}

Result<std::string> parseDOVANDataKubeVipImagePath(const VariableMap& vars) {
  auto version = helpers::GetStringVariable(vars, "builtin.controlPlane.version");
  if (!version) return FailWrap("could not load controlPlane version variable", std::move(version.error()));
  if (!version->has_value()) return Fail("could not find controlPlane version");
  auto raw = helpers::GetVariable(vars, "DOVAN_DATA");
  if (!raw) return FailWrap("could not load DOVAN_DATA variable", std::move(raw.error()));
  if (!raw->has_value()) return Fail("could not find DOVAN_DATA");
  auto data = api::DecodeJson<api::v1alpha1::DOVANData>(helpers::Sanitize(**raw));
  if (!data) return FailWrap("unmarshal DOVAN_DATA variable", std::move(data.error()));

  auto entry = data->find(**version);
  if (entry == data->end()) return Fail(fmt::format("can not find DOVAN_DATA for control plane version {}", **version));
  const auto& spec = entry->second.kubernetesSpec;
  if (spec && spec->kube_vip && spec->kube_vip->imageRepository && spec->kube_vip->imageTag) {
    return fmt::format("{}/kube-vip:{}", *spec->kube_vip->imageRepository, *spec->kube_vip->imageTag);
  }
  return Fail("could not find kube vip image path in DOVAN_DATA");
}

Result<FoundBool> parseKubeVipLoadBalancerProvider(const VariableMap& vars) {
  auto raw = helpers::GetVariable(vars, "kubeVipLoadBalancerProvider");
  if (!raw) return FailWrap("could not get variable kubeVipLoadBalancerProvider", std::move(raw.error()));
  if (!raw->has_value()) return FoundBool{};
  auto value = api::DecodeJson<bool>(helpers::Sanitize(**raw));
  if (!value) return FailWrap("failed to unmarshal kubeVipLoadBalancerProvider variable", std::move(value.error()));
  return FoundBool{*value, true};
}

Result<FoundPort> parseAPIServerPort(const VariableMap& vars) {
  auto raw = helpers::GetVariable(vars, "apiServerPort");
  if (!raw) return FailWrap("could not load apiServerPort variable", std::move(raw.error()));
  if (!raw->has_value()) return FoundPort{};
  auto port = api::DecodeJson<int64_t>(helpers::Sanitize(**raw));
  if (!port) return FailWrap("failed to unmarshal apiServerPort variable", std::move(port.error()));
  if (*port < 1) return FoundPort{};
  return FoundPort{*port, true};
}

Result<KubeVipVariables> prepareKubeVipVariables(const VariableMap& vars) {
  KubeVipVariables v;
  auto endpoint = parseKubeVipRequiredVariable(vars, "apiServerEndpoint");
  if (!endpoint) return Fail(std::move(endpoint.error()));
  v.endpoint = std::move(*endpoint);
  auto vip_interface = parseKubeVipRequiredVariable(vars, "vipNetworkInterface");
  if (!vip_interface) return Fail(std::move(vip_interface.error()));
  v.vipInterface = std::move(*vip_interface);
  auto image = parseDOVANDataKubeVipImagePath(vars);
  if (!image) return Fail(std::move(image.error()));
  v.image = std::move(*image);
  auto load_balancer = parseKubeVipLoadBalancerProvider(vars);
  if (!load_balancer) return Fail(std::move(load_balancer.error()));
  v.loadBalancer = load_balancer->found && load_balancer->value;
  auto port = parseAPIServerPort(vars);
  if (!port) return FailWrap("could not load apiServerPort variable", std::move(port.error()));
  v.port = port->found ? port->port : kDefaultAPIServerPort;
  auto version = helpers::GetClusterVersionFromKCP(vars);
  if (!version) return FailWrap("could not get error from kcp variables", std::move(version.error()));
  v.version = std::move(*version);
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
  auto manifest = yaml::Emit(api::Encode(newKubeVipPod(v)));
  if (!manifest) return Fail(std::move(manifest.error()));
  return api::File{.path = std::string(kKubeVipManifestPath), .owner = "root:root", .content = std::move(*manifest)};
}

Status PatchKubeVipKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                           const runtime::HolderReference&) {
  auto halvar = helpers::GetHALVARAPIServerHAProvider(vars);
  if (!halvar) return FailWrap("could not load halvarAPIServerHAProvider variable", std::move(halvar.error()));
  if (halvar->value_or(false)) return Ok();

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
