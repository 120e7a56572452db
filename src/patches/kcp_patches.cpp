// The catalogue: for each kind of template, which patch functions run, under
// which names, in which order. The order is significant: entries run in table
// order on one template, so list elements appended by several patches end up
// in this order. Commented entries are not built yet.
#include "patches/apiserver/apiserver.hpp"
#include "patches/controlplane/controlplane.hpp"
#include "patches/etcd/etcd.hpp"
#include "patches/imageregistry/imageregistry.hpp"
#include "patches/kubelet/kubelet.hpp"
#include "patches/logging/logging.hpp"
#include "patches/network/ipv6/ipv6.hpp"
#include "patches/network/kube_vip.hpp"
#include "patches/network/network.hpp"
#include "patches/network/proxy/proxy.hpp"
#include "patches/node/node.hpp"
#include "patches/patches.hpp"
#include "patches/security/security.hpp"
#include "patches/user/user.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::patches {

// Both tables are function-local statics: they are built once, on the first call whatever the
// flavor, and live until the program ends, so a caller may keep the reference. One thread builds
// them while others arriving at the same time wait, and being const they are then read without a
// lock. The flavor is only compared, not stored. A new row must have the signature of
// KcpPatchFunc: a function written for KubeadmConfigTemplate, such as
// kubelet::PatchWorkerKubeletExtraArgs, does not fit here.
const std::vector<KCPPatch>& KcpPatchTable(std::string_view flavor) {
  // Some rows belong together. The three audit logging rows sit in different groups (arguments,
  // volumes, files) but form one feature: the arguments name a policy path that the volumes row
  // mounts and the files row writes, so dropping one leaves the others pointing at nothing.
  // ApiServerExtraArgs stands before AuditLoggingApiServerExtraArgs, so the audit patch sets its
  // five arguments after that row has run. InitApiServerEmptyExtraVolumeArray leads its group,
  // ahead of AuditLoggingApiServerVolumes, which appends two mounts. The two kubelet rows share
  // one computed map but write different sections, so their relative order is free.
  static const std::vector<KCPPatch> orlan = {
        MakeGroup<KcpPatchFunc>("Pure Patches", {
            {"ControlPlaneCertificateRotation", controlplane::PatchControlPlaneCertificateRotation},
            {"kcpUser", user::PatchKcpUser},
            {"kcpTemplate", controlplane::PatchKcpTemplates},
            {"ApiServerExtraArgs", apiserver::PatchAPIServerExtraArgs},
            {"ControlPlaneKubeletExtraArgsInitConfig", kubelet::PatchControlPlaneKubeletExtraArgsInitConfig},
            {"ControlPlaneKubeletExtraArgsJoinConfiguration", kubelet::PatchControlPlaneKubeletExtraArgsJoinConfiguration},
            {"AuditLoggingApiServerExtraArgs", logging::PatchAuditLoggingAPIServerExtraArgs},
            {"ApiServerEndpointConfiguration", apiserver::PatchAPIServerEndpointConfiguration},
            {"PodSecurityStandardApiServerExtraArgs", security::PatchPodSecurityStandardAPIServerExtraArgs},
            {"AdmissionPluginsApiServerExtraArgs", security::PatchAdmissionPluginsAPIServerExtraArgs},
            {"NtpServers", network::PatchNtpServersForKCP},
            {"ApiServerEndpointTimeout", apiserver::PatchAPIServerEndPointTimeout},
            {"controlPlaneTaint", controlplane::PatchControlPlaneTaint},
            {"KubeControllerManagerExtraArgs", controlplane::PatchKubeControllerManagerExtraArgs},
            {"KubeSchedulerExtraArgs", controlplane::PatchKubeSchedulerExtraArgs},
            {"EtcdExtraArgs", etcd::PatchEtcdExtraArgs},
            {"ControlPlaneNodeLabelsInitConfiguration", node::PatchControlPlaneNodeLabelsInitConfig},
            {"ControlPlaneNodeLabelsJoinConfiguration", node::PatchControlPlaneNodeLabelsJoinConfig},
            {"PatchBindAddressWithIPv6ConfigForKCP", network::ipv6::PatchBindAddressWithIPv6ConfigForKCP},
            {"ApiServerAdditionalFQDN", apiserver::PatchAPIServerAdditonalFQDN},
        }),
        MakeGroup<KcpPatchFunc>("Impure Patches for preKubeadmCommands", {
            {"AdditionalRegistriesCACertsForKCPPreKubeadmCommands", imageregistry::PatchAdditionalRegistriesCACertsForKCPPreKubeadmCommand},
            {"CustomizedImageRepoKCPCommands", imageregistry::PatchCustomizedImageRepoKCPCommands},
            {"RegistryCACertKCPCommands", imageregistry::PatchRegistryCACertKCPCommands},
            {"HttpProxyKCPCommands", network::proxy::PatchHTTPProxyKCPCommands},
            {"HttpProxyCACertKCPCommands", network::proxy::PatchHTTPProxyCACertKCPCommands},
            {"RemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand", node::PatchRemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand},
            {"AddCustomYELTRepositoryForKCPPreKubeadmCommand", node::PatchAddCustomYELTRepositoryForKCPPreKubeadmCommand},
            {"SystemWideProxyForKCP", network::proxy::PatchSystemWideProxyKCPCommands},
            {"Ipv6localhostPreKubeadmCommands", network::ipv6::PatchEtcHostForIPV6ForKCPPreKubeadmCommand},
            {"KubeletNodeIPPreKubeadmCommands", network::PatchKubeletNodeIPInKCPPreKubeadmCmd},
            {"RestartContainerdServiceCommands", imageregistry::PatchRestartContainerdServiceKCPCommands},
        }),
        MakeGroup<KcpPatchFunc>("Impure Patches for postKubeadmCommands", {
            {"FileIntegrityMonitoring", controlplane::PatchFileIntegrityMonitoring},
        }),
        MakeGroup<KcpPatchFunc>("Impure Patches For KCP ApiServer Volumes ", {
            {"InitApiServerEmptyExtraVolumeArray", controlplane::PatchInitAPIServerEmptyExtraVolumeArray},
            {"AuditLoggingApiServerVolumes", logging::PatchAuditLoggingAPIServerVolumes},
            {"EventRateLimitConfApiServerVolumes", security::PatchEventRateLimitConfAPIServerVolumes},
            {"PodSecurityStandardApiServerVolumes", security::PatchPodSecurityStandardAPIServerVolumes},
        }),
        MakeGroup<KcpPatchFunc>("Impure Patches for KCP KubeadmConfig Files", {
            {"KubeVipPodForKCPFile", network::PatchKubeVipKCPFile},
            {"PatchImagePolicyWebhookKubeAdmConfigFiles", security::PatchImagePolicyWebhookKubeAdmConfigFiles},
            {"AdditionalRegistriesCACertsForKCPFile", imageregistry::PatchAdditionalRegistriesCACertsForKCPFile},
            {"RegistryCACertKCPFiles", imageregistry::PatchRegistryCACertKCPFiles},
            {"AuditLoggingKubeadmConfigFiles", logging::PatchAuditLoggingKubeadmConfigFiles},
            {"EventRateLimitConfKubeadmConfigFiles", security::PatchEventRateLimitConfKubeadmConfigFiles},
            {"PodSecurityStandardKubeadmConfigFiles", security::PatchPodSecurityStandardKubeadmConfigFiles},
            {"HttpProxyKCPFiles", network::proxy::PatchHTTPProxyKCPFiles},
            {"HttpProxyCACertKCPFiles", network::proxy::PatchHTTPProxyCACertKCPFiles},
            {"AddCustomYELTRepositoryForKCPFile", node::PatchAddCustomYELTRepositoryForKCPFile},
        }),
  };
  // A named empty vector is needed because the function returns a reference: a temporary would
  // leave the caller with a dangling one. It is static for the same reason, since a plain local
  // would be gone after the return.
  static const std::vector<KCPPatch> none;
  // The comparison covers the whole text and is case-sensitive, so a longer name that merely
  // starts alike, as "orlans" does, falls through to the empty table instead of sharing these
  // rows. A flavor with rows of its own needs another static table and another test here.
  if (flavor == kFlavorOrlan) return orlan;
  // An unknown flavor is no error at this point: the caller gets zero rows, the same answer as for
  // a flavor known to have none, and nothing is logged.
  return none;  // "orlans" has an empty table; other flavors have none
}

}  // namespace orlan::patches
// clang-format on
