/*
 * Adapts a kubeadm worker template to Windows through separate patches, each of which edits one
 * part of the template spec. Every patch passes its change as a lambda to
 * common::ForWindowsWorker, which decides from the variables whether it runs; the two Verdin
 * patches go through ForWindowsVerdinWorker, which adds a test of the cni variable. The file
 * patches and the postKubeadm patches depend on each other, because the commands call the scripts
 * by the paths at which the files are placed. The preKubeadm commands and the users are replaced
 * instead of appended, so entries for Windows from other patches survive only if those patches run
 * later.
 */
#include "patches/node/windows/windows.hpp"

#include <string_view>
#include <vector>

#include "api/orlan_types.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "util/json.hpp"
#include "util/resources.hpp"

namespace orlan::patches::node::windows {
namespace {

// Compared with the whole text of the cni variable and with regard to case, so "Verdin" does not
// match.
constexpr std::string_view kVerdin = "verdin";

// kubeadm and kubelet reach containerd through its named pipe on Windows.
constexpr std::string_view kContainerdSocket = "npipe:////./pipe/containerd-containerd";
// Kubernetes taint in the form key=value:effect. Pods that do not tolerate os=windows are not
// scheduled on the node, which keeps Linux workloads away from it.
constexpr std::string_view kWindowsTaint = "os=windows:NoSchedule";
// Replaced by the node's bootstrap agent with the host name.
constexpr std::string_view kHostNamePlaceholder = "{{ ds.meta_data.hostname }}";

// The hosts file is written from scratch: the IPv6 loopback line ended by a line
// break, then the IPv4 loopback line with the host name.
const std::vector<std::string>& HostsFileCommands() {
  // The order matters: the first command truncates the file with > and the second adds to it with
  // >>. `set /p` prints its prompt without a line break, so the `echo.` is what keeps the IPv4
  // entry from landing on the IPv6 line; the leading `echo |` gives `set /p` its input so that it
  // does not wait for a user. The host name is the same text as kHostNamePlaceholder, so a change
  // to one must be made to the other.
  static const std::vector<std::string> commands = {
      R"(echo | set /p="::1         ipv6-localhost ipv6-loopback localhost6 localhost6.localdomain6" > C:\etc\hosts & echo. >> C:\etc\hosts)",
      R"(echo | set /p="127.0.0.1   {{ ds.meta_data.hostname }} localhost localhost.localdomain localhost4 localhost4.localdomain4" >> C:\etc\hosts)",
  };
  return commands;
}

// HardeningCommands runs these scripts by path, there written with forward slashes, so a script
// that is moved or renamed has to change in both lists.
const std::vector<api::File>& HardeningFiles() {
  static const std::vector<api::File> files = {
      {.path = R"(C:\k\prevent_windows_updates.ps1)",
       .content = R"(Set-Service -Name "wuauserv" -StartupType Disabled -Status Stopped)"},
      {.path = R"(C:\k\disable_firewall.ps1)",
       .content = "# Disable firewall for SSH and OVS access\n"
                  "Set-NetFirewallProfile -Profile Domain,Public,Private -Enabled False"},
  };
  return files;
}

// The bootstrap and registration scripts are kept as resource files.
const std::vector<api::File>& VerdinFiles() {
  // Built on the first call, which is also when the resources are read; later calls return the
  // same list. VerdinCommands runs the first and the third file, while the clean-up script is only
  // put in place. In that script SilentlyContinue lets the network clean-up go on when the agent
  // service cannot be stopped, for example because it does not exist.
  static const std::vector<api::File> files = {
      {.path = R"(C:\Temp\verdin.ps1)", .content = std::string(resources::Get("windows/verdin.ps1"))},
      {.path = R"(C:\k\verdin_cleanup.ps1)",
       .content = "stop-service verdin-agent -ErrorAction SilentlyContinue\n"
                  R"(C:\k\verdin\Clean-VerdinNetwork.ps1)"},
      {.path = R"(C:\k\register_verdin_cleanup.ps1)",
       .content = std::string(resources::Get("windows/register_verdin_cleanup.ps1"))},
  };
  return files;
}

const std::vector<std::string>& HardeningCommands() {
  static const std::vector<std::string> commands = {
      "powershell c:/k/prevent_windows_updates.ps1 -ExecutionPolicy Bypass",
      "powershell c:/k/disable_firewall.ps1",
  };
  return commands;
}

const std::vector<std::string>& VerdinCommands() {
  static const std::vector<std::string> commands = {
      "powershell C:/Temp/verdin.ps1 -ExecutionPolicy Bypass",
      "powershell C:/k/register_verdin_cleanup.ps1 -ExecutionPolicy Bypass",
  };
  return commands;
}

// Runs `change` on templates of Windows worker pools of clusters whose network
// plug-in is Verdin.
template <class Change>
Status ForWindowsVerdinWorker(const Context& ctx, const VariableMap& vars, Change&& change) {
  // The cni variable is read inside the lambda, so a malformed cni cannot make the patch fail for
  // templates that are not Windows workers.
  return common::ForWindowsWorker(vars, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto cni, GetCNIVar(ctx, vars));
    // An empty optional is unequal to every string, so an absent cni ends here just like another
    // plug-in, with success and an unchanged template.
    if (cni != kVerdin) return Ok();
    return change();
  });
}

}  // namespace

Result<std::optional<std::string>> GetCNIVar(const Context& ctx, const VariableMap& vars) {
  // The result has two layers: the outer one says whether reading worked, the inner optional
  // whether the variable exists. Only absence is logged here; an error goes to the caller, which
  // has to report it.
  auto cni = helpers::DecodeVariable<std::string>(vars, "cni", "could not get variable cni",
                                                  "failed to unmarshal cni variable", /*sanitize=*/false);
  if (cni && !cni->has_value()) ctx.logger.Info("variable cni not found");
  return cni;
}

Status PatchWindowsForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference&) {
  return common::ForWindowsWorker(vars, [&] {
    ctx.logger.Info("[KubeadmConfig]Setting Windows files\n");
    tpl.MutableSpec().AppendFiles(HardeningFiles());
    return Ok();
  });
}

Status PatchWindowsVerdinForKubeadmConfigFile(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                              const VariableMap& vars, const runtime::HolderReference&) {
  return ForWindowsVerdinWorker(ctx, vars, [&] {
    ctx.logger.Info("[KubeadmConfig]Setting Windows Verdin files\n");
    tpl.MutableSpec().AppendFiles(VerdinFiles());
    return Ok();
  });
}

Status PatchWindowsForKubeadmConfigPreKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                     const VariableMap& vars, const runtime::HolderReference&) {
  return common::ForWindowsWorker(vars, [&] {
    ctx.logger.Info("[KubeadmConfig]Setting Windows preKubeadmCommands \n");
    // The Linux commands that earlier patches added do not apply to Windows.
    tpl.MutableSpec().SetPreKubeadmCommands(HostsFileCommands());
    return Ok();
  });
}

Status PatchWindowsForKubeadmConfigPostKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                      const VariableMap& vars, const runtime::HolderReference&) {
  return common::ForWindowsWorker(vars, [&] {
    ctx.logger.Info("[KubeadmConfig]Setting Windows postKubeadmCommands\n");
    // Appending lets this patch and the Verdin one share the list, whichever of them runs first.
    tpl.MutableSpec().AppendPostKubeadmCommands(HardeningCommands());
    return Ok();
  });
}

Status PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                            const VariableMap& vars, const runtime::HolderReference&) {
  return ForWindowsVerdinWorker(ctx, vars, [&] {
    ctx.logger.Info("[KubeadmConfig]Setting Windows Verdin postKubeadmCommands\n");
    tpl.MutableSpec().AppendPostKubeadmCommands(VerdinCommands());
    return Ok();
  });
}

Status PatchWindowsForKubeadmConfigJoinConfiguration(const Context& ctx, api::KubeadmConfigTemplate& tpl,
                                                     const VariableMap& vars, const runtime::HolderReference&) {
  return common::ForWindowsWorker(vars, [&] {
    ctx.logger.Info("[KubeadmConfig]Setting Windows Join Configuration \n");
    // The handle is const, yet its setters change the node registration inside tpl, so nothing has
    // to be written back afterwards.
    const api::NodeRegistration registration = tpl.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration();
    registration.SetCRISocket(kContainerdSocket);
    // The cipher suites chosen for Linux kubelets are not passed to the Windows kubelet.
    registration.EraseKubeletExtraArg("tls-cipher-suites");
    registration.SetKubeletExtraArg("register-with-taints", kWindowsTaint);
    // Written unexpanded; since the hosts file carries the same placeholder, the node registers
    // under the name that its hosts file resolves to loopback.
    registration.SetName(kHostNamePlaceholder);
    return Ok();
  });
}

Status PatchWindowsForKubeadmConfigUsers(const Context& ctx, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                         const runtime::HolderReference&) {
  return common::ForWindowsWorker(vars, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(const auto& user,
                           helpers::DecodeVariable<api::v1alpha1::User>(vars, "user", "could not get user variable",
                                                                        "failed to unmarshal user variable"));
    // Without the variable the users already in the template stay, because the replacement below
    // is not reached.
    if (!user.has_value()) {
      ctx.logger.Info("variable user not found");
      return Ok();
    }
    ctx.logger.Info("[KubeadmConfig]Setting Windows user information \n");
    // Only the SSH keys come from the variable; name, group and sudo rule are fixed. A user record
    // without keys still replaces the list, leaving caplar with an empty key list.
    tpl.MutableSpec().SetUsers({api::User{
        .name = "caplar",
        .groups = "Administrators",
        .sudo = "ALL=(ALL) NOPASSWD:ALL",
        .sshAuthorizedKeys = user->sshAuthorizedKeys.value_or(std::vector<std::string>{}),
    }});
    return Ok();
  });
}

}  // namespace orlan::patches::node::windows
