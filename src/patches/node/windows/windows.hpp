// Bootstrap of Windows worker nodes: kubeadm join settings for containerd's
// named pipe, the hosts file, hardening scripts, the login user and, with the
// Verdin network plug-in, the files and commands that install its agent.
//
// Every patch changes only templates of the Windows worker class
// ("orlan-worker-windows"); for any other class, or without a worker class, it
// leaves the template alone. An error of that class test is returned unchanged.
#pragma once

#include <optional>
#include <string>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::patches::node::windows {

// Appends C:\k\prevent_windows_updates.ps1 and C:\k\disable_firewall.ps1.
Status PatchWindowsForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference& holder);

// With `cni` "verdin": appends the Verdin bootstrap script C:\Temp\verdin.ps1, the
// clean-up script C:\k\verdin_cleanup.ps1 and its registration script
// C:\k\register_verdin_cleanup.ps1. Errors of reading `cni` are returned unchanged.
Status PatchWindowsVerdinForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                              const VariableMap& vars, const runtime::HolderReference& holder);

// Replaces preKubeadmCommands by the two commands that write C:\etc\hosts.
Status PatchWindowsForKubeadmConfigPreKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                     const VariableMap& vars, const runtime::HolderReference& holder);

// Appends the commands that run the update blocker and the firewall script.
Status PatchWindowsForKubeadmConfigPostKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                      const VariableMap& vars, const runtime::HolderReference& holder);

// With `cni` "verdin": appends the commands that run the Verdin bootstrap script
// and register the clean-up at shutdown. Errors of reading `cni` are returned unchanged.
Status PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                            const VariableMap& vars,
                                                            const runtime::HolderReference& holder);

// Sets the join node registration for containerd's named pipe: CRI socket, the
// os=windows:NoSchedule taint (dropping tls-cipher-suites) and the host-name placeholder.
Status PatchWindowsForKubeadmConfigJoinConfiguration(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                     const VariableMap& vars, const runtime::HolderReference& holder);

// Replaces the users by the administrator "caplar" with the SSH keys of `user`;
// no change without `user`. Errors: "could not get user variable: <cause>",
// "failed to unmarshal user variable: <cause>".
Status PatchWindowsForKubeadmConfigUsers(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                         const runtime::HolderReference& holder);

// The `cni` variable; std::nullopt (with the log line "variable cni not found")
// when absent. Errors: "could not get variable cni: <cause>", "failed to
// unmarshal cni variable: <cause>".
Result<std::optional<std::string>> GetCNIVar(const Context& ctx, const VariableMap& vars);

}  // namespace orlan::patches::node::windows
