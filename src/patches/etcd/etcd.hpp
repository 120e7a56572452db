// The local etcd's command-line arguments on the control-plane template.
#pragma once

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::etcd {

// Replaces etcd.local.extraArgs by etcdExtraArgs with the defaults it leaves
// out: auto-tls=false and cipher-suites from tlsCipherSuites (when present).
// No change when the variable is absent or when the template uses external etcd.
Status PatchEtcdExtraArgs(const Context& ctx, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                          const runtime::HolderReference& holder);

}  // namespace orlan::patches::etcd
