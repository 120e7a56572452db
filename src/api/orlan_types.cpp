/*
 * Names the IP families and converts an object's type metadata between the one apiVersion text and
 * a group, version and kind.
 */
#include "api/orlan_types.hpp"

namespace orlan::api::v1alpha1 {

std::string_view ToString(IPFamilyType family) {
  switch (family) {
    case IPFamilyType::kIPv4: return "IPv4";
    case IPFamilyType::kIPv6: return "IPv6";
    case IPFamilyType::kDualStack: return "DualStack";
  }
  return "IPv4";
}

GroupVersionKind OrlanVariables::GetGroupVersionKind() const {
  GroupVersionKind gvk;
  gvk.kind = kind;
  // "v1" has no slash and becomes the version with an empty group; "a/b" splits into group "a" and
  // version "b"; "a/b/c" matches neither branch and sets only kind.
  const size_t slash = apiVersion.find('/');
  if (slash == std::string::npos) {
    gvk.version = apiVersion;
  } else if (apiVersion.find('/', slash + 1) == std::string::npos) {
    gvk.group = apiVersion.substr(0, slash);
    gvk.version = apiVersion.substr(slash + 1);
  }
  return gvk;
}

void OrlanVariables::SetGroupVersionKind(const GroupVersionKind& gvk) {
  if (gvk.group.empty() && gvk.version.empty() && gvk.kind.empty()) {
    apiVersion.clear();
    kind.clear();
    return;
  }
  apiVersion = gvk.group.empty() ? gvk.version : gvk.group + "/" + gvk.version;
  kind = gvk.kind;
}

}  // namespace orlan::api::v1alpha1
