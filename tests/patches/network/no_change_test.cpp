// A patch with nothing to do leaves the template exactly as it came, without
// creating empty sections (the caller's strict applier and the v1beta2 records
// reject those).
#include "patches/network/ipv6/ipv6.hpp"
#include "patches/network/kube_vip.hpp"
#include "patches/network/network.hpp"
#include "patches/patches.hpp"
#include "support/fixture.hpp"

namespace orlan::patches::network_test {
namespace {

using namespace orlan::testing;

TEST(NoChangeTest, TemplatesWithoutKubeadmSectionsStayUntouched) {
  const json::value bare_kcp =
      *ParseJson(R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1","kind":"KubeadmControlPlaneTemplate",)"
                 R"("spec":{"template":{"spec":{}}}})");
  // IPv4 cluster, control plane below v1.29.0, kube-vip replaced by the load
  // balancer, no NTP servers: none of the patches has anything to add.
  const VariableMap cp_vars = {{"builtin", Builtin{.cp_version = "v1.28.4", .pods = kV4Pods}.Json()},
                               {"halvarAPIServerHAProvider", "true"},
                               {"ntpServers", "[]"}};
  const std::pair<const char*, KcpPatchFunc> kcp_patches[] = {
      {"PatchKubeVipKCPFile", network::PatchKubeVipKCPFile},
      {"PatchNtpServersForKCP", network::PatchNtpServersForKCP},
      {"PatchKubeletNodeIPInKCPPreKubeadmCmd", network::PatchKubeletNodeIPInKCPPreKubeadmCmd},
      {"PatchBindAddressWithIPv6ConfigForKCP", network::ipv6::PatchBindAddressWithIPv6ConfigForKCP},
      {"PatchEtcHostForIPV6ForKCPPreKubeadmCommand", network::ipv6::PatchEtcHostForIPV6ForKCPPreKubeadmCommand},
  };
  for (const auto& [name, patch] : kcp_patches) {
    json::value doc = bare_kcp;
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    ASSERT_TRUE(patch(Context{}, tpl, cp_vars, kHolder)) << name;
    EXPECT_EQ(doc, bare_kcp) << name;
  }

  const VariableMap worker_vars = {
      {"builtin", Builtin{.cp_version = "v1.30.0", .pods = kV4Pods, .md_class = "orlan-worker"}.Json()}};
  const std::pair<const char*, KubeadmConfigPatchFunc> worker_patches[] = {
      {"PatchNtpServersForKubeadmConfig", network::PatchNtpServersForKubeadmConfig},
      {"PatchBindAddressWithIPv6ConfigForKubeadmConfig", network::ipv6::PatchBindAddressWithIPv6ConfigForKubeadmConfig},
      {"PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand",
       network::ipv6::PatchIPV6LocalhostForKubeadmConfigPreKubeadmCommand},
  };
  for (const auto& [name, patch] : worker_patches) {
    json::value doc = KctDoc();
    api::KubeadmConfigTemplate tpl(doc.as_object());
    ASSERT_TRUE(patch(Context{}, tpl, worker_vars, kHolder)) << name;
    EXPECT_EQ(doc, KctDoc()) << name;
  }
}

}  // namespace
}  // namespace orlan::patches::network_test
