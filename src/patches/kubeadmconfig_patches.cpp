// The catalogue: for each kind of template, which patch functions run, under
// which names, in which order. The order is significant: entries run in table
// order on one template, so list elements appended by several patches end up
// in this order. Commented entries are not built yet.
#include "patches/imageregistry/imageregistry.hpp"
#include "patches/network/proxy/proxy.hpp"
#include "patches/node/node.hpp"
#include "patches/node/windows/windows.hpp"
#include "patches/kubelet/kubelet.hpp"
#include "patches/user/user.hpp"
#include "patches/network/ipv6/ipv6.hpp"
#include "patches/network/network.hpp"
#include "patches/patches.hpp"

namespace orlan::patches {

const std::vector<KubeadmConfigPatch>& KubeadmConfigPatchTable(std::string_view flavor) {
  static const std::vector<KubeadmConfigPatch> orlan = {
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for files", {
            {"AdditionalRegistriesCACertsForKubeadmConfigFile", imageregistry::PatchAdditionalRegistriesCACertsForKubeadmConfigFile},
            {"RegistryCACertKubeadmConfigFiles", imageregistry::PatchRegistryCACertKubeadmConfigFiles},
            {"HttpProxyKubeadmConfigFiles", proxy::PatchHTTPProxyKubeadmConfigFiles},
            {"HttpProxyCACertKubeadmConfigFiles", proxy::PatchHTTPProxyCACertKubeadmConfigFiles},
            {"AddCustomYELTRepositoryForKubeadmConfigFile", node::PatchAddCustomYELTRepositoryForKubeadmConfigFile},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for preKubeadmCommands", {
            {"AdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand", imageregistry::PatchAdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand},
            {"CustomizedImageRepoKubeadmConfigCommands", imageregistry::PatchCustomizedImageRepoKubeadmConfigCommands},
            {"RegistryCACertKubeadmConfigCommands", imageregistry::PatchRegistryCACertKubeadmConfigCommands},
            {"HttpProxyKubeadmConfigCommands", proxy::PatchHTTPProxyKubeadmConfigCommands},
            {"HttpProxyCACertKubeadmConfigCommands", proxy::PatchHTTPProxyCACertKubeadmConfigCommands},
            {"RemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand", node::PatchRemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand},
            {"AddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand", node::PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand},
            {"SystemWideProxyForKubeadmConfig", proxy::PatchSystemWideProxyKubeadmConfigCommands},
            {"Ipv6localhostPreKubeadmCommands", ipv6::PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand},
            {"RestartContainerdServiceKubeadmConfigCommands", imageregistry::PatchRestartContainerdServiceKubeadmConfigCommands},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Pure patches", {
            {"WorkerKubeletExtraArgs", kubelet::PatchWorkerKubeletExtraArgs},
            {"NtpServers", network::PatchNtpServersForKubeadmConfig},
            {"WorkerNodeLabels", node::PatchWorkerNodeLabels},
            {"WorkerUser", user::PatchWorkerUser},
            {"PatchBindAddressWithIPv6ConfigForKubeadmConfig", ipv6::PatchBindAddressWithIPv6ConfigForKubeadmConfig},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for files for windows nodes", {
            {"WindowsForKubeadmConfigFile", windows::PatchWindowsForKubeadmConfigFile},
            {"WindowsVerdinForKubeadmConfigFile", windows::PatchWindowsVerdinForKubeadmConfigFile},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for preKubeadmCommands for windows nodes", {
            {"WindowsForKubeadmConfigPreKubeadmCommand", windows::PatchWindowsForKubeadmConfigPreKubeadmCommand},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Impure patches for postKubeadmCommands for windows nodes", {
            {"WindowsForKubeadmConfigPostKubeadmCommand", windows::PatchWindowsForKubeadmConfigPostKubeadmCommand},
            {"WindowsVerdinForKubeadmConfigPostKubeadmCommand", windows::PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand},
        }),
        MakeGroup<KubeadmConfigPatchFunc>("Pure patches for windows nodes", {
            {"WindowsForKubeadmConfigJoinConfiguration", windows::PatchWindowsForKubeadmConfigJoinConfiguration},
            {"WindowsForKubeadmConfigUsers", windows::PatchWindowsForKubeadmConfigUsers},
        }),
  };
  static const std::vector<KubeadmConfigPatch> none;
  if (flavor == kFlavorOrlan) return orlan;
  return none;  // "orlans" has an empty table; other flavors have none
}

}  // namespace orlan::patches
