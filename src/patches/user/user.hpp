// The login user of Linux nodes: "caplar" with password-less sudo and the SSH
// keys of the user variable.
#pragma once

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::user {

// Replaces kubeadmConfigSpec.users of the control-plane template by the one
// node user. No change when the user variable is absent.
Status PatchKcpUser(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                    const runtime::HolderReference& holder);

// As PatchKcpUser, on the bootstrap template of Linux worker pools
// ("orlan-worker") only.
Status PatchWorkerUser(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                       const runtime::HolderReference& holder);

}  // namespace orlan::patches::user
