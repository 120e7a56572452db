// A readable view of what one node's bootstrap holds after patching: the
// kubeadm configuration, each file written (decoded), the commands run before
// and after kubeadm, users and NTP. Works on the patched template alone, so it
// serves requests built from manifests and requests read from a file alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orlan::preview {

// The node role an item's template bootstraps: "control-plane" for a
// KubeadmControlPlaneTemplate, the worker pool's topology name (its
// builtin.machineDeployment.topologyName) for a KubeadmConfigTemplate;
// nothing for other templates.
std::optional<std::string> NodeRole(const json::value& request, std::string_view uid, const json::value& object);

// The view of a patched kubeadm template.
std::string NodeView(std::string_view role, const json::value& patched);

}  // namespace orlan::preview
