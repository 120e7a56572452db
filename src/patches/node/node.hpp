// Node registration settings of Linux nodes: the kubelet's node labels, taken
// from the release data and the operator's per-pool labels, and (see
// repository.hpp) the package repository of the nodes.
#pragma once

#include <string>
#include <vector>

#include "api/orlan_types.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "patches/node/repository.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::node {

// The cluster variable records.
namespace v1alpha1 = api::v1alpha1;

// The labels of a map as "key=value" texts, ordered by key.
std::vector<std::string> SortLabels(const v1alpha1::StringMap& labels);

// The node-labels text of control-plane nodes: the release labels of
// builtin.controlPlane.version in DOVAN_DATA, then "," and the sorted
// controlPlane.nodeLabels when controlPlane is set. Needs both the version and
// DOVAN_DATA. A node label without a key is an error (all such entries are
// reported together); one without a value is written as "key=".
Result<std::string> ComputeControlPlaneNodeLabels(const Context& ctx, const VariableMap& vars);

// The node-labels text of worker nodes: the release labels of
// builtin.machineDeployment.version (none without DOVAN_DATA), then "," and
// the sorted nodePoolLabels, given either as "key=value" texts or as objects
// with key and value members (names in any letter case). Object entries with
// an empty key are all reported in one error and nothing is written.
Result<std::string> ComputeWorkerNodeLabels(const Context& ctx, const VariableMap& vars);

// Sets node-labels of the init configuration, replacing any value.
Status PatchControlPlaneNodeLabelsInitConfig(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference& holder);
// Sets node-labels of the join configuration, appending to an existing value.
Status PatchControlPlaneNodeLabelsJoinConfig(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl,
                                             const VariableMap& vars, const runtime::HolderReference& holder);
// Sets node-labels of a Linux worker's join configuration (created when
// missing), appending to an existing value, also when the text is empty.
Status PatchWorkerNodeLabels(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                             const runtime::HolderReference& holder);

}  // namespace orlan::patches::node
