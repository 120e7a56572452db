// The kube-vip static pod: kube-vip holds the control-plane endpoint address on
// one control-plane node at a time (ARP, leader election) unless the Halvar
// load balancer serves the API server.
#include "patches/network/kube_vip.hpp"

#include <fmt/format.h>

#include <array>

#include "helpers/node_values.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/network/network.hpp"
#include "util/semver.hpp"
#include "util/yaml.hpp"

namespace orlan::patches::network {
namespace {

// Used when apiServerPort is absent or below 1.
constexpr int64_t kDefaultAPIServerPort = 6443;
// Also the path inside the container for both kubeconfigs; only the host side of the mount changes
// with the version.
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
// Becomes /etc/hosts inside the container. The pod uses the host network, so the name kubernetes
// leads to the node's own loopback address.
constexpr std::string_view kHostsContent = "127.0.0.1 localhost kubernetes";

bool usesSuperAdmin(std::string_view version) { return semver::CompareKube(version, kSuperAdminFrom) >= 0; }

}  // namespace

// Reports a failed lookup and an absent variable with different messages, both naming the
// variable.
Result<std::string> parseKubeVipRequiredVariable(const VariableMap& vars, std::string_view name) {
  ORLAN_ASSIGN_OR_RETURN(auto value, helpers::GetStringVariable(vars, name),
                         fmt::format("could not get variable {}", name));
  if (!value.has_value()) return Fail(fmt::format("could not find {} variable", name));
  return std::string(*value);
}

// Builds the image reference from the entry for the control-plane version: repository
// "example/lib" and tag "v1" give "example/lib/kube-vip:v1". There is no default image, so a gap
// at any level is an error.
Result<std::string> parseDOVANDataKubeVipImagePath(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto version, helpers::GetStringVariable(vars, "builtin.controlPlane.version"),
                         "could not load controlPlane version variable");
  if (!version.has_value()) return Fail("could not find controlPlane version");
  ORLAN_ASSIGN_OR_RETURN(const auto& data, common::DovanDataVariable(vars));
  if (!data.has_value()) return Fail("could not find DOVAN_DATA");

  // The version text is the key as it stands, without parsing, so "v1.28.0" and "1.28.0" are
  // different keys.
  auto entry = data->find(std::string(*version));
  if (entry == data->end()) return Fail(fmt::format("can not find DOVAN_DATA for control plane version {}", *version));
  const auto& spec = entry->second.kubernetesSpec;
  // Each level is optional and is tested before it is dereferenced; the first gap leads to the
  // error at the end.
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

// An absent variable is not an error but comes back as not found, which prepareKubeVipVariables
// turns into false.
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
  ORLAN_ASSIGN_OR_RETURN(const auto& port, helpers::DecodeVariableText<int64_t>(vars, "apiServerPort", *raw),
                         "failed to unmarshal apiServerPort variable");
  // Zero and negative ports are treated like an absent variable, so the caller falls back to 6443
  // instead of failing.
  if (port < 1) return FoundPort{};
  return FoundPort{port, true};
}

// Stops at the first value that cannot be had, so the order of the lookups decides which error is
// reported when several are missing. Endpoint, interface, image and version are required; load
// balancer and port have defaults.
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

// Depends on its argument alone, which lets MakeSkeleton run it with placeholder values. Numbers
// and booleans are passed as strings because Kubernetes accepts only strings as environment
// values. The lease times must stay ordered, 30 above 20 above 4, as leader election needs time to
// retry before the lease runs out.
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
  // The chosen file is mounted at the admin.conf path in either case, so the container's side
  // stays the same and the later switch edits just the host path. The volume type File makes the
  // kubelet require an existing file.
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

namespace {

// Used for the skeletons as well as for the fallback, so both ways of writing a manifest start
// from the same encoder.
Result<std::string> EncodedManifest(const KubeVipVariables& v) { return yaml::Emit(api::Encode(newKubeVipPod(v))); }

// Stand-ins for the request's values in the manifests written at start-up:
// plain texts found nowhere else in the manifest, and a port whose digits
// are written between the quotes every number-like text gets.
constexpr std::string_view kEndpointStandIn = "KUBEVIPENDPOINTSTANDIN";
constexpr std::string_view kInterfaceStandIn = "KUBEVIPINTERFACESTANDIN";
constexpr std::string_view kImageStandIn = "KUBEVIPIMAGESTANDIN";
// Lies far above 65535, the highest TCP port, so it cannot be mistaken for a real one.
constexpr int64_t kPortStandIn = 987654321;

// The manifest's text around the request's values (address, port, interface,
// image, in the order the manifest has them) for one load-balancer setting
// and one kubeconfig. Made from constants only; empty when a stand-in is not
// found exactly once, and then every manifest is written by the encoder.
struct Skeleton {
  // Four values leave five pieces: parts[i] is the text before value i, and parts[4] is what
  // follows the image.
  std::array<std::string, 5> parts;
  // Starts as false and is set at the very end of MakeSkeleton, so each early return there yields
  // a skeleton that is not used.
  bool usable = false;
};

// Encodes a manifest once with placeholders and cuts it at each of them, so that later manifests
// can be joined from text without encoding. The version is needed just to pick the kubeconfig and
// does not itself appear in the output.
Skeleton MakeSkeleton(bool load_balancer, std::string_view version) {
  Skeleton s;
  auto text = EncodedManifest({.loadBalancer = load_balancer,
                               .endpoint = std::string(kEndpointStandIn),
                               .port = kPortStandIn,
                               .vipInterface = std::string(kInterfaceStandIn),
                               .image = std::string(kImageStandIn),
                               .version = std::string(version)});
  // An encoder error is not reported here; the skeleton stays unusable and kubeVipFile calls the
  // encoder for the real values, where an error is returned.
  if (!text) return s;
  const std::string port = std::to_string(kPortStandIn);
  // The order must match the manifest, because the search only moves forward. If newKubeVipPod put
  // the port before the address, the port would not be found behind it and the skeleton would stay
  // unusable.
  const std::array<std::string_view, 4> stand_ins = {kEndpointStandIn, port, kInterfaceStandIn, kImageStandIn};
  // A view into text, which outlives the loop; the pieces are copied into the skeleton because it
  // lives longer than both.
  std::string_view rest = *text;
  for (std::size_t i = 0; i < stand_ins.size(); ++i) {
    const std::size_t at = rest.find(stand_ins[i]);
    if (at == std::string_view::npos) return s;
    s.parts[i] = std::string(rest.substr(0, at));
    rest.remove_prefix(at + stand_ins[i].size());
    // A second occurrence would stay in a later piece and end up in real manifests, so the
    // skeleton is given up.
    if (rest.find(stand_ins[i]) != std::string_view::npos) return s;
  }
  s.parts[4] = std::string(rest);
  s.usable = true;
  return s;
}

// A text the YAML writer puts in a block mapping value unchanged (plain
// style): letters, digits and the punctuation of addresses, interface names
// and image references, no indicator first, no ':' last, and nothing that
// would read back as another type. Others go to the encoder.
bool WrittenAsIs(std::string_view text) {
  // The empty test must stay first: back() and, further down, front() are undefined on an empty
  // text.
  if (text.empty() || text.back() == ':' || yaml::ResolvesToNonString(text)) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  const char first = text.front();
  // Stricter than the loop below: '-', '@', '.', ':' and '+' may occur inside a text but not begin
  // it.
  if (!alnum(first) && first != '/' && first != '_') return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != ':' && c != '@' && c != '+' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Joins the manifest from a prepared skeleton if the values allow it and otherwise encodes the
// whole pod. The four skeletons are built on the first call and then reused; C++ makes concurrent
// first callers wait until they are complete.
Result<api::File> kubeVipFile(const KubeVipVariables& v) {
  // [load balancer][super-admin kubeconfig]: the versions pick the kubeconfig.
  static const std::array<std::array<Skeleton, 2>, 2> kSkeletons = {{
      {MakeSkeleton(false, "v1.28.0"), MakeSkeleton(false, std::string(kSuperAdminFrom))},
      {MakeSkeleton(true, "v1.28.0"), MakeSkeleton(true, std::string(kSuperAdminFrom))},
  }};
  // The indexes must follow the layout above. Load balancer on and v1.30.1 select [1][1], the
  // skeleton made with super-admin.conf; v1.28.0 there stands for all versions below the limit.
  const Skeleton& skeleton = kSkeletons[v.loadBalancer ? 1 : 0][usesSuperAdmin(v.version) ? 1 : 0];
  std::string manifest;
  // The port needs no such test, since it is made of digits here and the skeleton already has the
  // quotes around it.
  if (skeleton.usable && WrittenAsIs(v.endpoint) && WrittenAsIs(v.vipInterface) && WrittenAsIs(v.image)) {
    const std::string port = std::to_string(v.port);
    const std::array<std::string_view, 4> values = {v.endpoint, port, v.vipInterface, v.image};
    // Adds up the exact length first, so the appends below need a single allocation.
    std::size_t size = 0;
    for (const auto& part : skeleton.parts) size += part.size();
    for (std::string_view value : values) size += value.size();
    manifest.reserve(size);
    // Alternates text and value: part 0, endpoint, part 1, port, part 2, interface, part 3, image.
    // The fifth piece has no value behind it and is added after the loop.
    for (std::size_t i = 0; i < values.size(); ++i) manifest.append(skeleton.parts[i]).append(values[i]);
    manifest.append(skeleton.parts[4]);
  } else {
    ORLAN_ASSIGN_OR_RETURN(manifest, EncodedManifest(v));
  }
  return api::File{.path = std::string(kKubeVipManifestPath), .owner = "root:root", .content = std::move(manifest)};
}

// Collects the values and writes the manifest before it changes the template, so a failure in
// either leaves the template as it was.
Status PatchKubeVipKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                           const runtime::HolderReference&) {
  ORLAN_ASSIGN_OR_RETURN(auto halvar, helpers::GetHALVARAPIServerHAProvider(vars),
                         "could not load halvarAPIServerHAProvider variable");
  // Comes before the variables are read, so clusters behind the load balancer need neither a
  // kube-vip image nor an interface.
  if (halvar.value_or(false)) return Ok();

  auto v = prepareKubeVipVariables(vars);
  if (!v) {
    ctx.logger.Error(v.error(), "Failed to patch kube vip static pod");
    // The error is moved into the result, so it has to be logged before this line.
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
  // The pod mounts this file with type File, so without it on the node the kubelet would not start
  // kube-vip.
  spec.AppendFiles({api::File{.path = std::string(kKubeVipHostsPath),
                              .owner = "root:root",
                              .permissions = "0644",
                              .content = std::string(kHostsContent)}});
  // Runs after kubeadm, once admin.conf has its rights. The kubelet watches the manifest
  // directory, so the edited host path makes it restart the pod with the other kubeconfig. Below
  // v1.29.0 the manifest names admin.conf from the start and needs no edit.
  if (usesSuperAdmin(v->version)) {
    ctx.logger.Info("Patch post start hook for kube-vip");
    spec.AppendPostKubeadmCommands({std::string(kBackToAdminCommand)});
  }
  return Ok();
}

}  // namespace orlan::patches::network
