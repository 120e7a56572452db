// The type registry (group/version/kind of every object the decoder can build)
// and the template decoder of the hook handlers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::api {

inline constexpr std::string_view kControlPlaneGroup = "controlplane.cluster.x-k8s.io";
inline constexpr std::string_view kBootstrapGroup = "bootstrap.cluster.x-k8s.io";
inline constexpr std::string_view kInfrastructureGroup = "infrastructure.cluster.x-k8s.io";

// The templates the mutation function routes; every other registered kind is Other.
enum class TemplateKind {
  kKubeadmControlPlaneTemplateV1Beta1,
  kKubeadmControlPlaneTemplateV1Beta2,
  kKubeadmConfigTemplateV1Beta1,
  kKubeadmConfigTemplateV1Beta2,
  kNorvaneClusterTemplate,  // infrastructure v1beta2 (v1beta1 converted on arrival)
  kNorvaneMachineTemplate,  // infrastructure v1beta2 (v1beta1 converted on arrival)
  kOther,
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
};

class Registry {
 public:
  // The six group/versions of the extension with all kinds of their APIs.
  static const Registry& Default();

  bool Has(std::string_view group, std::string_view version, std::string_view kind) const;
  const std::vector<GroupVersionKind>& Types() const { return types_; }

 private:
  std::vector<GroupVersionKind> types_;
};

// A decoded template: its kind, its (possibly converted) group/version/kind and
// the object itself, in the JSON form of that version.
struct DecodedObject {
  TemplateKind kind = TemplateKind::kOther;
  GroupVersionKind gvk;
  json::value object;      // a copy of the template, in the target version
  bool converted = false;  // the version was changed (the copy differs from the template)
};

// Builds typed objects from the raw JSON of a template. Objects of a target
// group/version stay as they are; an object of a target's group in another
// version is converted to the target version; anything unregistered fails.
// The template kinds are checked against their record types: a member the
// records know with the wrong JSON type fails the decode.
class Decoder {
 public:
  explicit Decoder(const Registry& registry) : registry_(&registry) {}
  Result<DecodedObject> Decode(const json::value& raw, json::storage_ptr sp = {}) const;

 private:
  const Registry* registry_;
};

// Splits "group/version": "" and "/" give empty parts, no "/" is a version
// alone, more than one "/" is an error.
Result<std::pair<std::string, std::string>> ParseGroupVersion(std::string_view api_version);

}  // namespace orlan::api
