// The whole catalogue: every table entry, in order, under its group and bound
// to its function, with the metadata every entry carries.
#include <gtest/gtest.h>

#include <algorithm>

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
#include "patches/node/repository.hpp"
#include "patches/node/windows/windows.hpp"
#include "patches/norvane/norvane.hpp"
#include "patches/patches.hpp"
#include "patches/security/security.hpp"
#include "patches/user/user.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::patches {
namespace {

// One row of an expected table. Func is the function type of the table under test, so a patch for
// another kind of template does not compile in a row. It must be comparable with ==, which a
// function pointer is and a std::function is not.
template <class Func>
struct Expected {
  // Points at a string literal in the tables below, so nothing has to own it.
  const char* name;
  Func func;
};

// Compares a grouped table with the expected one position by position, so a missing, added,
// renamed or moved entry fails. Func can't be deduced from nested braces, which is why the callers
// spell out the template arguments.
template <class Group, class Func>
void ExpectGroups(const std::vector<Group>& table, const std::vector<std::pair<const char*, std::vector<Expected<Func>>>>& want) {
  // The sizes must agree before the loop indexes both tables with one counter. A failed ASSERT
  // leaves only this helper; the calling test goes on to its next check.
  ASSERT_EQ(table.size(), want.size());
  for (size_t g = 0; g < want.size(); ++g) {
    EXPECT_EQ(table[g].Name, want[g].first);
    // The metadata is checked on the group here and again on the entries below, since both carry
    // their own. A new entry with another version or flavor needs this helper changed, not just a
    // new row.
    EXPECT_EQ(table[g].meta.VersionAdded.String(), "1.2.0");
    EXPECT_FALSE(table[g].meta.VersionRemoved.has_value());
    EXPECT_EQ(table[g].meta.flavor, "orlan");
    // Guards the inner loop in the same way. A group of the wrong length ends the whole
    // comparison, so later groups are not reported until it is put right.
    ASSERT_EQ(table[g].Items.size(), want[g].second.size()) << want[g].first;
    for (size_t i = 0; i < want[g].second.size(); ++i) {
      const auto& e = table[g].Items[i];
      // The position is printed counting from 1, to match counting rows in the tables below.
      EXPECT_EQ(e.Name, want[g].second[i].name) << want[g].first << " #" << i + 1;
      // Name and function are compared separately: an entry with the right name bound to its
      // neighbour's function passes the check above and fails here. The name is added to the
      // message because the failed comparison alone would not tell which entry it was.
      EXPECT_TRUE(e.PatchFunc == want[g].second[i].func) << e.Name;
      EXPECT_EQ(e.meta.VersionAdded.String(), "1.2.0") << e.Name;
      EXPECT_FALSE(e.meta.VersionRemoved.has_value()) << e.Name;
      EXPECT_EQ(e.meta.flavor, "orlan") << e.Name;
    }
  }
}

// The same comparison for the tables that have no groups: the entries stand directly in the
// vector, and their order counts here too.
template <class Entry, class Func>
void ExpectEntries(const std::vector<Entry>& table, const std::vector<Expected<Func>>& want) {
  // Needed before the loop for the same reason as in ExpectGroups: want sets the bound, and a
  // shorter table would be read past its end.
  ASSERT_EQ(table.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].Name, want[i].name);
    EXPECT_TRUE(table[i].PatchFunc == want[i].func) << table[i].Name;
    EXPECT_EQ(table[i].meta.VersionAdded.String(), "1.2.0");
    EXPECT_EQ(table[i].meta.flavor, "orlan");
  }
}

// Five groups with 20, 11, 1, 4 and 10 entries, 46 in all. Names are compared character by
// character, so the space at the end of the volumes group's name and the mixed capitals are part
// of what is expected. Order is held as well: the entry for the empty volume array comes before
// the three that deal with volumes, and the containerd restart comes last among the
// preKubeadmCommands, after the registry and proxy entries. To add a patch, put its row at the
// same position here as in the table.
TEST(CatalogueTablesTest, ControlPlaneTemplates) {
  ExpectGroups<KCPPatch, KcpPatchFunc>(KcpPatchTable("orlan"), {
      {"Pure Patches", {
          {"ControlPlaneCertificateRotation", &controlplane::PatchControlPlaneCertificateRotation},
          {"kcpUser", &user::PatchKcpUser},
          {"kcpTemplate", &controlplane::PatchKcpTemplates},
          {"ApiServerExtraArgs", &apiserver::PatchAPIServerExtraArgs},
          {"ControlPlaneKubeletExtraArgsInitConfig", &kubelet::PatchControlPlaneKubeletExtraArgsInitConfig},
          {"ControlPlaneKubeletExtraArgsJoinConfiguration", &kubelet::PatchControlPlaneKubeletExtraArgsJoinConfiguration},
          {"AuditLoggingApiServerExtraArgs", &logging::PatchAuditLoggingAPIServerExtraArgs},
          {"ApiServerEndpointConfiguration", &apiserver::PatchAPIServerEndpointConfiguration},
          {"PodSecurityStandardApiServerExtraArgs", &security::PatchPodSecurityStandardAPIServerExtraArgs},
          {"AdmissionPluginsApiServerExtraArgs", &security::PatchAdmissionPluginsAPIServerExtraArgs},
          {"NtpServers", &network::PatchNtpServersForKCP},
          {"ApiServerEndpointTimeout", &apiserver::PatchAPIServerEndPointTimeout},
          {"controlPlaneTaint", &controlplane::PatchControlPlaneTaint},
          {"KubeControllerManagerExtraArgs", &controlplane::PatchKubeControllerManagerExtraArgs},
          {"KubeSchedulerExtraArgs", &controlplane::PatchKubeSchedulerExtraArgs},
          {"EtcdExtraArgs", &etcd::PatchEtcdExtraArgs},
          {"ControlPlaneNodeLabelsInitConfiguration", &node::PatchControlPlaneNodeLabelsInitConfig},
          {"ControlPlaneNodeLabelsJoinConfiguration", &node::PatchControlPlaneNodeLabelsJoinConfig},
          {"PatchBindAddressWithIPv6ConfigForKCP", &network::ipv6::PatchBindAddressWithIPv6ConfigForKCP},
          {"ApiServerAdditionalFQDN", &apiserver::PatchAPIServerAdditonalFQDN},
      }},
      {"Impure Patches for preKubeadmCommands", {
          {"AdditionalRegistriesCACertsForKCPPreKubeadmCommands", &imageregistry::PatchAdditionalRegistriesCACertsForKCPPreKubeadmCommand},
          {"CustomizedImageRepoKCPCommands", &imageregistry::PatchCustomizedImageRepoKCPCommands},
          {"RegistryCACertKCPCommands", &imageregistry::PatchRegistryCACertKCPCommands},
          {"HttpProxyKCPCommands", &network::proxy::PatchHTTPProxyKCPCommands},
          {"HttpProxyCACertKCPCommands", &network::proxy::PatchHTTPProxyCACertKCPCommands},
          {"RemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand", &node::PatchRemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand},
          {"AddCustomYELTRepositoryForKCPPreKubeadmCommand", &node::PatchAddCustomYELTRepositoryForKCPPreKubeadmCommand},
          {"SystemWideProxyForKCP", &network::proxy::PatchSystemWideProxyKCPCommands},
          {"Ipv6localhostPreKubeadmCommands", &network::ipv6::PatchEtcHostForIPV6ForKCPPreKubeadmCommand},
          {"KubeletNodeIPPreKubeadmCommands", &network::PatchKubeletNodeIPInKCPPreKubeadmCmd},
          {"RestartContainerdServiceCommands", &imageregistry::PatchRestartContainerdServiceKCPCommands},
      }},
      {"Impure Patches for postKubeadmCommands", {
          {"FileIntegrityMonitoring", &controlplane::PatchFileIntegrityMonitoring},
      }},
      {"Impure Patches For KCP ApiServer Volumes ", {
          {"InitApiServerEmptyExtraVolumeArray", &controlplane::PatchInitAPIServerEmptyExtraVolumeArray},
          {"AuditLoggingApiServerVolumes", &logging::PatchAuditLoggingAPIServerVolumes},
          {"EventRateLimitConfApiServerVolumes", &security::PatchEventRateLimitConfAPIServerVolumes},
          {"PodSecurityStandardApiServerVolumes", &security::PatchPodSecurityStandardAPIServerVolumes},
      }},
      {"Impure Patches for KCP KubeadmConfig Files", {
          {"KubeVipPodForKCPFile", &network::PatchKubeVipKCPFile},
          {"PatchImagePolicyWebhookKubeAdmConfigFiles", &security::PatchImagePolicyWebhookKubeAdmConfigFiles},
          {"AdditionalRegistriesCACertsForKCPFile", &imageregistry::PatchAdditionalRegistriesCACertsForKCPFile},
          {"RegistryCACertKCPFiles", &imageregistry::PatchRegistryCACertKCPFiles},
          {"AuditLoggingKubeadmConfigFiles", &logging::PatchAuditLoggingKubeadmConfigFiles},
          {"EventRateLimitConfKubeadmConfigFiles", &security::PatchEventRateLimitConfKubeadmConfigFiles},
          {"PodSecurityStandardKubeadmConfigFiles", &security::PatchPodSecurityStandardKubeadmConfigFiles},
          {"HttpProxyKCPFiles", &network::proxy::PatchHTTPProxyKCPFiles},
          {"HttpProxyCACertKCPFiles", &network::proxy::PatchHTTPProxyCACertKCPFiles},
          {"AddCustomYELTRepositoryForKCPFile", &node::PatchAddCustomYELTRepositoryForKCPFile},
      }},
  });
  // The flavor has to match as a whole: a longer word that merely begins with orlan gets an empty
  // table, not the orlan one and not an error.
  EXPECT_TRUE(KcpPatchTable("orlans").empty());
}

// Seven groups with 5, 10, 5, 2, 1, 2 and 2 entries, 27 in all; the last four groups are for
// Windows nodes. NtpServers and Ipv6localhostPreKubeadmCommands are also names in the control
// plane table but are bound to other functions there, so a name identifies an entry only together
// with its table. The group names differ from the control plane's in their capitals, for instance
// "Pure patches" against "Pure Patches", and the comparison is exact.
TEST(CatalogueTablesTest, WorkerBootstrapTemplates) {
  ExpectGroups<KubeadmConfigPatch, KubeadmConfigPatchFunc>(KubeadmConfigPatchTable("orlan"), {
      {"Impure patches for files", {
          {"AdditionalRegistriesCACertsForKubeadmConfigFile", &imageregistry::PatchAdditionalRegistriesCACertsForKubeadmConfigFile},
          {"RegistryCACertKubeadmConfigFiles", &imageregistry::PatchRegistryCACertKubeadmConfigFiles},
          {"HttpProxyKubeadmConfigFiles", &network::proxy::PatchHTTPProxyKubeadmConfigFiles},
          {"HttpProxyCACertKubeadmConfigFiles", &network::proxy::PatchHTTPProxyCACertKubeadmConfigFiles},
          {"AddCustomYELTRepositoryForKubeadmConfigFile", &node::PatchAddCustomYELTRepositoryForKubeadmConfigFile},
      }},
      {"Impure patches for preKubeadmCommands", {
          {"AdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand", &imageregistry::PatchAdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand},
          {"CustomizedImageRepoKubeadmConfigCommands", &imageregistry::PatchCustomizedImageRepoKubeadmConfigCommands},
          {"RegistryCACertKubeadmConfigCommands", &imageregistry::PatchRegistryCACertKubeadmConfigCommands},
          {"HttpProxyKubeadmConfigCommands", &network::proxy::PatchHTTPProxyKubeadmConfigCommands},
          {"HttpProxyCACertKubeadmConfigCommands", &network::proxy::PatchHTTPProxyCACertKubeadmConfigCommands},
          {"RemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand", &node::PatchRemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand},
          {"AddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand", &node::PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand},
          {"SystemWideProxyForKubeadmConfig", &network::proxy::PatchSystemWideProxyKubeadmConfigCommands},
          {"Ipv6localhostPreKubeadmCommands", &network::ipv6::PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand},
          {"RestartContainerdServiceKubeadmConfigCommands", &imageregistry::PatchRestartContainerdServiceKubeadmConfigCommands},
      }},
      {"Pure patches", {
          {"WorkerKubeletExtraArgs", &kubelet::PatchWorkerKubeletExtraArgs},
          {"NtpServers", &network::PatchNtpServersForKubeadmConfig},
          {"WorkerNodeLabels", &node::PatchWorkerNodeLabels},
          {"WorkerUser", &user::PatchWorkerUser},
          {"PatchBindAddressWithIPv6ConfigForKubeadmConfig", &network::ipv6::PatchBindAddressWithIPv6ConfigForKubeadmConfig},
      }},
      {"Impure patches for files for windows nodes", {
          {"WindowsForKubeadmConfigFile", &node::windows::PatchWindowsForKubeadmConfigFile},
          {"WindowsVerdinForKubeadmConfigFile", &node::windows::PatchWindowsVerdinForKubeadmConfigFile},
      }},
      {"Impure patches for preKubeadmCommands for windows nodes", {
          {"WindowsForKubeadmConfigPreKubeadmCommand", &node::windows::PatchWindowsForKubeadmConfigPreKubeadmCommand},
      }},
      {"Impure patches for postKubeadmCommands for windows nodes", {
          {"WindowsForKubeadmConfigPostKubeadmCommand", &node::windows::PatchWindowsForKubeadmConfigPostKubeadmCommand},
          {"WindowsVerdinForKubeadmConfigPostKubeadmCommand", &node::windows::PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand},
      }},
      {"Pure patches for windows nodes", {
          {"WindowsForKubeadmConfigJoinConfiguration", &node::windows::PatchWindowsForKubeadmConfigJoinConfiguration},
          {"WindowsForKubeadmConfigUsers", &node::windows::PatchWindowsForKubeadmConfigUsers},
      }},
  });
  // The same whole-word rule for the worker table, which is looked up by a function of its own.
  EXPECT_TRUE(KubeadmConfigPatchTable("orlans").empty());
}

// A flat table of three entries. These patches have a function type of their own, so a machine
// template patch can't slip into a row here.
TEST(CatalogueTablesTest, ClusterTemplates) {
  ExpectEntries<NorvaneClusterPatch, NorvaneClusterPatchFunc>(NorvaneClusterPatchTable("orlan"), {
      {"ClusterControlPlaneEndpoint", &norvane::PatchClusterControlPlaneEndpoint},
      {"NorvaneClusterTemplate", &norvane::PatchNorvaneClusterTemplate},
      {"ControlPlaneZoneMatchingLabels", &norvane::PatchControlPlaneZoneMatchingLabels},
  });
  // A flavor with no resemblance to orlan also gives an empty table, so a caller looping over the
  // result simply has nothing to apply.
  EXPECT_TRUE(NorvaneClusterPatchTable("marl").empty());
}

// Control plane and worker machines have separate tables but share entry type and function type. A
// worker patch bound here by mistake would therefore compile; the comparison of the functions is
// what catches it.
TEST(CatalogueTablesTest, ControlPlaneMachineTemplates) {
  ExpectEntries<NorvaneMachinePatch, NorvaneMachinePatchFunc>(NorvaneMachineControlPlanePatchTable("orlan"), {
      {"ControlPlaneMachineTemplate", &norvane::PatchControlPlaneMachineTemplate},
      {"PCIControlPlane", &norvane::PatchPCIControlPlane},
      {"ControlPlaneVMCustomizations", &norvane::PatchControlPlaneVMCustomizations},
      {"ControlPlaneNetworkConfiguration", &norvane::PatchControlPlaneNetworkConfiguration},
  });
  EXPECT_TRUE(NorvaneMachineControlPlanePatchTable("marl").empty());
}

// The worker counterpart, with four entries in the same order as the control plane's: template,
// PCI, VM customizations, network. A change to one table does not carry over to the other, so both
// tests have to be looked at when an entry is added for machines of either kind.
TEST(CatalogueTablesTest, WorkerMachineTemplates) {
  ExpectEntries<NorvaneMachinePatch, NorvaneMachinePatchFunc>(NorvaneMachineWorkerPatchTable("orlan"), {
      {"WorkerMachineTemplate", &norvane::PatchWorkerMachineTemplate},
      {"PCIWorker", &norvane::PatchPCIWorker},
      {"WorkerVMCustomizations", &norvane::PatchWorkerVMCustomizations},
      {"WorkerNetworkConfiguration", &norvane::PatchWorkerNetworkConfiguration},
  });
  EXPECT_TRUE(NorvaneMachineWorkerPatchTable("marl").empty());
}

// The names the patch-failure metric declares: every entry of the five tables
// of every flavor, so that no failure counts under "other".
TEST(CatalogueTablesTest, EntryNamesCoverEveryTableOfEveryFlavor) {
  const std::vector<std::string> names = CatalogueEntryNames();
  // Counts table rows, not distinct names: NtpServers is in both the control plane and the worker
  // table and counts twice.
  std::size_t entries = 0;
  // A generic lambda, because the tables have different entry types; all it needs of an entry is
  // its Name. A missing name is reported and the loop goes on, so one run lists all that are
  // missing.
  auto expect_named = [&](const auto& table_entries) {
    for (const auto& e : table_entries) {
      ++entries;
      EXPECT_NE(std::find(names.begin(), names.end(), e.Name), names.end()) << e.Name;
    }
  };
  // Walks the flavors the program itself declares, so a flavor added to kFlavors is covered
  // without a change here.
  for (std::string_view flavor : kFlavors) {
    // The two grouped tables are passed group by group, while the three flat ones below go in
    // whole.
    for (const auto& g : KcpPatchTable(flavor)) expect_named(g.Items);
    for (const auto& g : KubeadmConfigPatchTable(flavor)) expect_named(g.Items);
    expect_named(NorvaneClusterPatchTable(flavor));
    expect_named(NorvaneMachineControlPlanePatchTable(flavor));
    expect_named(NorvaneMachineWorkerPatchTable(flavor));
  }
  // The search above finds missing names but not surplus ones; the equal count does that. It also
  // means the list repeats a name for each row that has it. The orlan tables alone make 46 + 27 +
  // 3 + 4 + 4 = 84 rows, and a list with duplicates removed would come out shorter and fail.
  EXPECT_EQ(names.size(), entries);
  // Without this, an empty list of flavors and an empty list of names would agree at 0 and the
  // test would pass without having looked at a single entry.
  EXPECT_GT(entries, 0u);
}

}  // namespace
}  // namespace orlan::patches
// clang-format on
