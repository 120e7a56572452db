/*
 * Turns the raw JSON of a template into a typed copy, after checking it against a fixed table of
 * known group/version/kind entries. Decode splits apiVersion, looks the kind up in the registry,
 * copies the object, moves it to a target version if needed, then picks a TemplateKind and checks
 * the copy against that kind's shape. The order matters: the lookup uses the version as sent,
 * while classification and the shape check use the version after conversion. The registry is built
 * once and then only read.
 */
#include "api/registry.hpp"

#include <fmt/format.h>

#include "api/schema.hpp"

namespace orlan::api {
namespace {

constexpr std::string_view kV1Beta1 = "v1beta1";
constexpr std::string_view kV1Beta2 = "v1beta2";

// The group/versions the decoder keeps as they are.
struct Target {
  std::string_view group;
  std::string_view version;
};
// Infrastructure is listed with v1beta2 alone, so its v1beta1 objects are the ones that get
// converted. The other two groups list both versions and keep whichever arrived.
constexpr Target kTargets[] = {
    {kControlPlaneGroup, kV1Beta1}, {kBootstrapGroup, kV1Beta1},      {kControlPlaneGroup, kV1Beta2},
    {kBootstrapGroup, kV1Beta2},    {kInfrastructureGroup, kV1Beta2},
};

bool IsTarget(std::string_view group, std::string_view version) {
  for (const auto& t : kTargets) {
    if (t.group == group && t.version == version) return true;
  }
  return false;
}

// Gives the first entry of the group, so table order decides for a group with several versions:
// the control plane group would yield v1beta1. The pointer refers to the static table and stays
// valid.
const Target* TargetOfGroup(std::string_view group) {
  for (const auto& t : kTargets) {
    if (t.group == group) return &t;
  }
  return nullptr;
}

// Expects a version that is already a target. For the two Kubeadm kinds, anything but v1beta1
// counts as v1beta2, and an infrastructure template still at v1beta1 would come out as kOther.
TemplateKind KindOf(std::string_view group, std::string_view version, std::string_view kind) {
  if (group == kControlPlaneGroup && kind == "KubeadmControlPlaneTemplate") {
    return version == kV1Beta1 ? TemplateKind::kKubeadmControlPlaneTemplateV1Beta1
                               : TemplateKind::kKubeadmControlPlaneTemplateV1Beta2;
  }
  if (group == kBootstrapGroup && kind == "KubeadmConfigTemplate") {
    return version == kV1Beta1 ? TemplateKind::kKubeadmConfigTemplateV1Beta1
                               : TemplateKind::kKubeadmConfigTemplateV1Beta2;
  }
  if (group == kInfrastructureGroup && version == kV1Beta2) {
    if (kind == "NorvaneClusterTemplate") return TemplateKind::kNorvaneClusterTemplate;
    if (kind == "NorvaneMachineTemplate") return TemplateKind::kNorvaneMachineTemplate;
  }
  return TemplateKind::kOther;
}

// Null means there is no shape to check, and Decode then accepts the object without looking at its
// members. The bool passed to the Kubeadm shapes is true for v1beta2.
const Shape* ShapeOf(TemplateKind k) {
  switch (k) {
    case TemplateKind::kKubeadmControlPlaneTemplateV1Beta1: return &KubeadmControlPlaneTemplateShape(false);
    case TemplateKind::kKubeadmControlPlaneTemplateV1Beta2: return &KubeadmControlPlaneTemplateShape(true);
    case TemplateKind::kKubeadmConfigTemplateV1Beta1: return &KubeadmConfigTemplateShape(false);
    case TemplateKind::kKubeadmConfigTemplateV1Beta2: return &KubeadmConfigTemplateShape(true);
    case TemplateKind::kNorvaneClusterTemplate: return &NorvaneClusterTemplateShape();
    case TemplateKind::kNorvaneMachineTemplate: return &NorvaneMachineTemplateShape();
    case TemplateKind::kOther: return nullptr;
  }
  return nullptr;
}

}  // namespace

const Registry& Registry::Default() {
  // A function-local static is initialized once, even with concurrent first calls, and the
  // reference stays good until program exit.
  static const Registry registry = [] {
    Registry r;
    auto add = [&r](std::string_view group, std::string_view version, std::initializer_list<std::string_view> kinds) {
      for (auto kind : kinds) {
        r.types_.push_back({std::string(group), std::string(version), std::string(kind)});
        // Each kind also gets its list form, such as NorvaneMachineList. The eight infrastructure
        // kinds in two versions therefore make 32 entries.
        r.types_.push_back({std::string(group), std::string(version), std::string(kind) + "List"});
      }
    };
    add(kControlPlaneGroup, kV1Beta1, {"KubeadmControlPlane", "KubeadmControlPlaneTemplate"});
    add(kBootstrapGroup, kV1Beta1, {"KubeadmConfig", "KubeadmConfigTemplate"});
    add(kControlPlaneGroup, kV1Beta2, {"KubeadmControlPlane", "KubeadmControlPlaneTemplate"});
    add(kBootstrapGroup, kV1Beta2, {"KubeadmConfig", "KubeadmConfigTemplate"});
    for (auto version : {kV1Beta1, kV1Beta2}) {
      add(kInfrastructureGroup, version,
          {"NorvaneCluster", "NorvaneClusterTemplate", "NorvaneMachine", "NorvaneMachineTemplate", "NorvaneVM",
           "NorvaneClusterIdentity", "NorvaneDeploymentZone", "NorvaneFailureDomain"});
    }
    return r;
  }();
  return registry;
}

// Exact, case-sensitive match on all three parts; an empty registry matches nothing.
bool Registry::Has(std::string_view group, std::string_view version, std::string_view kind) const {
  for (const auto& t : types_) {
    if (t.group == group && t.version == version && t.kind == kind) return true;
  }
  return false;
}

Result<std::pair<std::string, std::string>> ParseGroupVersion(std::string_view api_version) {
  if (api_version.empty() || api_version == "/") return std::pair<std::string, std::string>{};
  auto slash = api_version.find('/');
  // Without a slash the text is the version, so "v1" gives an empty group and version "v1".
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(api_version)};
  if (api_version.find('/', slash + 1) != std::string_view::npos) {
    return Fail(fmt::format("unexpected GroupVersion string: {}", api_version));
  }
  // Either side may be empty here: "/v1" gives an empty group and "apps/" an empty version.
  // Neither is an error at this point.
  return std::pair<std::string, std::string>{std::string(api_version.substr(0, slash)),
                                             std::string(api_version.substr(slash + 1))};
}

Result<DecodedObject> Decoder::Decode(const json::value& raw, json::storage_ptr sp) const {
  if (!raw.is_object()) return Fail("object is not a JSON object");
  const auto& o = raw.get_object();
  const json::string* api_version = FindString(o, "apiVersion");
  const json::string* kind = FindString(o, "kind");
  // An empty apiVersion passes this test, unlike an empty kind. It parses to an empty group and
  // version, which the registry lookup then has to reject.
  if (api_version == nullptr || kind == nullptr || kind->empty()) {
    return Fail("Object 'Kind' or 'apiVersion' is missing");
  }
  auto gv = ParseGroupVersion(*api_version);
  if (!gv) return Fail(gv.error());
  // These are references into gv, so assigning version below also changes what gvk and KindOf
  // receive.
  auto& [group, version] = *gv;
  if (!registry_->Has(group, version, *kind)) {
    return Fail(fmt::format("no kind \"{}\" is registered for version \"{}\"", std::string_view(*kind),
                            std::string_view(*api_version)));
  }
  // Built in place: assigning a copy made on `sp` to a value of the default
  // storage would copy it a second time, onto the heap.
  DecodedObject out{.object = json::value(raw, std::move(sp))};
  // With the default registry, only infrastructure v1beta1 enters this branch.
  if (!IsTarget(group, version)) {
    const Target* target = TargetOfGroup(group);
    if (target == nullptr) return Fail(fmt::format("no target version for group \"{}\"", group));
    // The infrastructure provider's v1beta1 records keep every path the patches
    // use in v1beta2; the conversion changes the version.
    version = std::string(target->version);
    // Only the copy is rewritten, so raw keeps its old apiVersion. It must agree with gvk, which
    // is built from the same group and version.
    out.object.get_object()["apiVersion"] = group + "/" + version;
    out.converted = true;
  }
  out.gvk = {group, version, std::string(*kind)};
  out.kind = KindOf(group, version, *kind);
  // Kinds mapped to kOther, including every list kind, skip this check. A converted object is held
  // to the v1beta2 shape.
  if (const Shape* shape = ShapeOf(out.kind)) {
    std::string where;
    if (!Conforms(out.object, *shape, where)) {
      // An empty path is reported as ".".
      return Fail(fmt::format("{} has the wrong type at {}", out.gvk.kind, where.empty() ? "." : where));
    }
  }
  return out;
}

}  // namespace orlan::api
