// The catalogue: for each kind of template, which patch functions run, under
// which names, in which order. The order is significant: entries run in table
// order on one template, so list elements appended by several patches end up
// in this order. Commented entries are not built yet.
#include "patches/imageregistry/imageregistry.hpp"
#include "patches/kubelet/kubelet.hpp"
#include "patches/network/ipv6/ipv6.hpp"
#include "patches/network/network.hpp"
#include "patches/network/proxy/proxy.hpp"
#include "patches/node/node.hpp"
#include "patches/node/windows/windows.hpp"
#include "patches/patches.hpp"
#include "patches/user/user.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::patches {

// The counterpart of KcpPatchTable for KubeadmConfigTemplate, with the same lifetime: a reference
// to a static built on the first call. The two tables are separate lists, so a patch needed on
// control-plane and worker nodes has a row in each, usually with its own function; NtpServers, for
// example, names PatchNtpServersForKCP there and PatchNtpServersForKubeadmConfig here.
const std::vector<KubeadmConfigPatch>& KubeadmConfigPatchTable(std::string_view flavor) {
  // WorkerKubeletExtraArgs replaces the whole kubeletExtraArgs map of the join configuration when
  // its variable is set, instead of merging into it. A row that adds kubelet arguments there must
  // therefore come after it: a node-labels argument written by an earlier row would be lost.
  // WorkerNodeLabels and the Windows join configuration row both stand later. The table makes no
  // choice by operating system: the Windows groups are returned along with the rest, after the
  // general ones, so any such choice has to be made per patch or by whoever runs the rows.
  static const std::vector<KubeadmConfigPatch> orlan = {
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for files", {
            {"AdditionalRegistriesCACertsForKubeadmConfigFile", imageregistry::PatchAdditionalRegistriesCACertsForKubeadmConfigFile},
            {"RegistryCACertKubeadmConfigFiles", imageregistry::PatchRegistryCACertKubeadmConfigFiles},
            {"HttpProxyKubeadmConfigFiles", network::proxy::PatchHTTPProxyKubeadmConfigFiles},
            {"HttpProxyCACertKubeadmConfigFiles", network::proxy::PatchHTTPProxyCACertKubeadmConfigFiles},
            {"AddCustomYELTRepositoryForKubeadmConfigFile", node::PatchAddCustomYELTRepositoryForKubeadmConfigFile},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for preKubeadmCommands", {
            {"AdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand", imageregistry::PatchAdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand},
            {"CustomizedImageRepoKubeadmConfigCommands", imageregistry::PatchCustomizedImageRepoKubeadmConfigCommands},
            {"RegistryCACertKubeadmConfigCommands", imageregistry::PatchRegistryCACertKubeadmConfigCommands},
            {"HttpProxyKubeadmConfigCommands", network::proxy::PatchHTTPProxyKubeadmConfigCommands},
            {"HttpProxyCACertKubeadmConfigCommands", network::proxy::PatchHTTPProxyCACertKubeadmConfigCommands},
            {"RemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand", node::PatchRemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand},
            {"AddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand", node::PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand},
            {"SystemWideProxyForKubeadmConfig", network::proxy::PatchSystemWideProxyKubeadmConfigCommands},
            {"Ipv6localhostPreKubeadmCommands", network::ipv6::PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand},
            {"RestartContainerdServiceKubeadmConfigCommands", imageregistry::PatchRestartContainerdServiceKubeadmConfigCommands},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Pure patches", {
            {"WorkerKubeletExtraArgs", kubelet::PatchWorkerKubeletExtraArgs},
            {"NtpServers", network::PatchNtpServersForKubeadmConfig},
            {"WorkerNodeLabels", node::PatchWorkerNodeLabels},
            {"WorkerUser", user::PatchWorkerUser},
            {"PatchBindAddressWithIPv6ConfigForKubeadmConfig", network::ipv6::PatchBindAddressWithIPv6ConfigForKubeadmConfig},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for files for windows nodes", {
            {"WindowsForKubeadmConfigFile", node::windows::PatchWindowsForKubeadmConfigFile},
            {"WindowsVerdinForKubeadmConfigFile", node::windows::PatchWindowsVerdinForKubeadmConfigFile},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for preKubeadmCommands for windows nodes", {
            {"WindowsForKubeadmConfigPreKubeadmCommand", node::windows::PatchWindowsForKubeadmConfigPreKubeadmCommand},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for postKubeadmCommands for windows nodes", {
            {"WindowsForKubeadmConfigPostKubeadmCommand", node::windows::PatchWindowsForKubeadmConfigPostKubeadmCommand},
            {"WindowsVerdinForKubeadmConfigPostKubeadmCommand", node::windows::PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Pure patches for windows nodes", {
            {"WindowsForKubeadmConfigJoinConfiguration", node::windows::PatchWindowsForKubeadmConfigJoinConfiguration},
            {"WindowsForKubeadmConfigUsers", node::windows::PatchWindowsForKubeadmConfigUsers},
        }),
  };
  // Gives the last return something that outlives the call. Both statics are initialized before
  // the flavor is tested, so asking for another flavor still builds the full table once.
  static const std::vector<KubeadmConfigPatch> none;
  // An exact match of the whole text; there is no fallback to a related flavor.
  if (flavor == kFlavorOrlan) return orlan;
  // The caller can loop over the result without a check, since no rows simply means that no patch
  // of this kind runs.
  return none;  // "orlans" has an empty table; other flavors have none
}

}  // namespace orlan::patches
// clang-format on
