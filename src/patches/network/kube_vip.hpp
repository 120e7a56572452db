// The kube-vip static pod of the control-plane nodes: its record, its YAML
// manifest and the variables it is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/codec.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::network {

// ---- The pod record. Every key is written, also when empty, in field order. ----

struct KubeVipMetadata {
  std::optional<std::string> creationTimestamp;  // never set: written as null
  std::string name;
  std::string namespace_;

  bool operator==(const KubeVipMetadata&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<KubeVipMetadata>(
        "ObjectMeta", api::Field("creationTimestamp", &KubeVipMetadata::creationTimestamp, api::kAlways),
        api::Field("name", &KubeVipMetadata::name, api::kAlways),
        api::Field("namespace", &KubeVipMetadata::namespace_, api::kAlways));
  }
};

struct EnvVar {
  std::string name;
  std::string value;

  bool operator==(const EnvVar&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<EnvVar>("EnvVar", api::Field("name", &EnvVar::name, api::kAlways),
                                   api::Field("value", &EnvVar::value, api::kAlways));
  }
};

struct ResourceRequirements {
  bool operator==(const ResourceRequirements&) const = default;
  static constexpr auto JsonFields() { return api::JsonRecord<ResourceRequirements>("ResourceRequirements"); }
};

struct Capabilities {
  std::vector<std::string> add;

  bool operator==(const Capabilities&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<Capabilities>("Capabilities", api::Field("add", &Capabilities::add, api::kAlways));
  }
};

struct SecurityContext {
  Capabilities capabilities;

  bool operator==(const SecurityContext&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<SecurityContext>("SecurityContext",
                                            api::Field("capabilities", &SecurityContext::capabilities, api::kAlways));
  }
};

struct VolumeMount {
  std::string mountPath;
  std::string name;

  bool operator==(const VolumeMount&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<VolumeMount>("VolumeMount", api::Field("mountPath", &VolumeMount::mountPath, api::kAlways),
                                        api::Field("name", &VolumeMount::name, api::kAlways));
  }
};

struct Container {
  std::vector<std::string> args;
  std::vector<EnvVar> env;
  std::string image;
  std::string imagePullPolicy;
  std::string name;
  ResourceRequirements resources;
  SecurityContext securityContext;
  std::vector<VolumeMount> volumeMounts;

  bool operator==(const Container&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<Container>("Container", api::Field("args", &Container::args, api::kAlways),
                                      api::Field("env", &Container::env, api::kAlways),
                                      api::Field("image", &Container::image, api::kAlways),
                                      api::Field("imagePullPolicy", &Container::imagePullPolicy, api::kAlways),
                                      api::Field("name", &Container::name, api::kAlways),
                                      api::Field("resources", &Container::resources, api::kAlways),
                                      api::Field("securityContext", &Container::securityContext, api::kAlways),
                                      api::Field("volumeMounts", &Container::volumeMounts, api::kAlways));
  }
};

struct HostAlias {
  std::vector<std::string> hostnames;
  std::string ip;

  bool operator==(const HostAlias&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<HostAlias>("HostAlias", api::Field("hostnames", &HostAlias::hostnames, api::kAlways),
                                      api::Field("ip", &HostAlias::ip, api::kAlways));
  }
};

struct HostPathVolumeSource {
  std::string path;
  std::string type;

  bool operator==(const HostPathVolumeSource&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<HostPathVolumeSource>("HostPathVolumeSource",
                                                 api::Field("path", &HostPathVolumeSource::path, api::kAlways),
                                                 api::Field("type", &HostPathVolumeSource::type, api::kAlways));
  }
};

struct Volume {
  HostPathVolumeSource hostPath;
  std::string name;

  bool operator==(const Volume&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<Volume>("Volume", api::Field("hostPath", &Volume::hostPath, api::kAlways),
                                   api::Field("name", &Volume::name, api::kAlways));
  }
};

struct KubeVipSpec {
  std::vector<Container> containers;
  bool hostNetwork = false;
  std::vector<HostAlias> hostAliases;
  std::vector<Volume> volumes;

  bool operator==(const KubeVipSpec&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<KubeVipSpec>("PodSpec", api::Field("containers", &KubeVipSpec::containers, api::kAlways),
                                        api::Field("hostNetwork", &KubeVipSpec::hostNetwork, api::kAlways),
                                        api::Field("hostAliases", &KubeVipSpec::hostAliases, api::kAlways),
                                        api::Field("volumes", &KubeVipSpec::volumes, api::kAlways));
  }
};

struct KubeVipStatus {
  bool operator==(const KubeVipStatus&) const = default;
  static constexpr auto JsonFields() { return api::JsonRecord<KubeVipStatus>("PodStatus"); }
};

struct KubeVipPod {
  std::string apiVersion;
  std::string kind;
  KubeVipMetadata metadata;
  KubeVipSpec spec;
  KubeVipStatus status;

  bool operator==(const KubeVipPod&) const = default;
  static constexpr auto JsonFields() {
    return api::JsonRecord<KubeVipPod>("Pod", api::Field("apiVersion", &KubeVipPod::apiVersion, api::kAlways),
                                       api::Field("kind", &KubeVipPod::kind, api::kAlways),
                                       api::Field("metadata", &KubeVipPod::metadata, api::kAlways),
                                       api::Field("spec", &KubeVipPod::spec, api::kAlways),
                                       api::Field("status", &KubeVipPod::status, api::kAlways));
  }
};

// ---- Building the pod ----

inline constexpr std::string_view kKubeVipManifestPath = "/etc/kubernetes/manifests/kube-vip.yaml";
inline constexpr std::string_view kKubeVipHostsPath = "/etc/kube-vip.hosts";

// Every input of the manifest.
struct KubeVipVariables {
  bool loadBalancer = false;  // kubeVipLoadBalancerProvider
  std::string endpoint;       // apiServerEndpoint
  int64_t port = 6443;        // apiServerPort
  std::string vipInterface;   // vipNetworkInterface
  std::string image;          // from DOVAN_DATA
  std::string version;        // builtin.controlPlane.version
};

// Adds the kube-vip pod manifest and its hosts file to the control-plane files,
// and from v1.29.0 a post-kubeadm command that points the manifest back at the
// admin kubeconfig. No change when halvarAPIServerHAProvider is true.
Status PatchKubeVipKCPFile(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                           const runtime::HolderReference& holder);

// Gathers the inputs in a fixed order and stops at the first error.
Result<KubeVipVariables> prepareKubeVipVariables(const VariableMap& vars);

// A required text variable. Errors: "could not get variable <name>: <cause>",
// "could not find <name> variable". A present empty text is accepted.
Result<std::string> parseKubeVipRequiredVariable(const VariableMap& vars, std::string_view name);

// "<repository>/kube-vip:<tag>" of the DOVAN_DATA entry keyed by the exact
// control-plane version text.
Result<std::string> parseDOVANDataKubeVipImagePath(const VariableMap& vars);

struct FoundBool {
  bool value = false;
  bool found = false;
};
// kubeVipLoadBalancerProvider as a JSON boolean; false, not found, when absent.
Result<FoundBool> parseKubeVipLoadBalancerProvider(const VariableMap& vars);

struct FoundPort {
  int64_t port = 6443;
  bool found = false;
};
// apiServerPort when present and 1 or more; else the default 6443, not found.
Result<FoundPort> parseAPIServerPort(const VariableMap& vars);

// The pod record. From control-plane v1.29.0 on ("v"-prefixed comparison; an
// invalid text counts as older) the kubeconfig volume is the super-admin one.
KubeVipPod newKubeVipPod(const KubeVipVariables& v);

// The manifest file entry: the pod written as YAML, owned by root.
Result<api::File> kubeVipFile(const KubeVipVariables& v);

}  // namespace orlan::patches::network
