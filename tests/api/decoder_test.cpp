/*
 * Table-driven checks of the decoder that turns a parsed JSON object into a template kind plus a
 * decoded object. Each row of the main table goes through a Decoder built on the default registry,
 * and the outcome is compared with the row's expectations. Further tests check that the decoded
 * object is allocated in the memory resource the caller passes, how an apiVersion text splits into
 * group and version, and which kinds the registry reports. No state is shared between tests apart
 * from the default registry, which they only read here.
 */
#include <gtest/gtest.h>

#include "api/registry.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::api {
namespace {

// For rows with ok set to false the test returns before looking at kind and api_version, so kOther
// and the empty string in those rows are fillers and assert nothing.
struct DecodeCase {
  const char* name;
  const char* object;
  bool ok;
  TemplateKind kind;
  // Differs from the version in the object text only where decoding converts: the
  // infra_v1beta1_converted row sends v1beta1 and expects v1beta2, while the kubeadm rows expect
  // the version they sent.
  const char* api_version;  // after decoding
};

class DecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTest, DecodesRegisteredKindsOnly) {
  const auto& c = GetParam();
  Decoder d(Registry::Default());
  // The parse result is dereferenced unchecked, so each row must hold valid JSON. The
  // not_an_object row, [1], still parses; it is Decode that has to refuse it.
  auto r = d.Decode(*ParseJson(c.object));
  // A fatal assertion, because the lines below read the decoded value, which exists only on
  // success.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
  if (!c.ok) return;
  EXPECT_EQ(r->kind, c.kind);
  EXPECT_EQ(r->object.at("apiVersion").as_string(), c.api_version);
}

// The lambda at the end makes the row's name part of the test name, so a new row needs a unique
// name of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Objects, DecoderTest,
    ::testing::Values(
        DecodeCase{"kcp_v1beta1", R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1","kind":"KubeadmControlPlaneTemplate"})",
                   true, TemplateKind::kKubeadmControlPlaneTemplateV1Beta1, "controlplane.cluster.x-k8s.io/v1beta1"},
        DecodeCase{"kcp_v1beta2", R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta2","kind":"KubeadmControlPlaneTemplate"})",
                   true, TemplateKind::kKubeadmControlPlaneTemplateV1Beta2, "controlplane.cluster.x-k8s.io/v1beta2"},
        DecodeCase{"kct_v1beta2", R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta2","kind":"KubeadmConfigTemplate"})",
                   true, TemplateKind::kKubeadmConfigTemplateV1Beta2, "bootstrap.cluster.x-k8s.io/v1beta2"},
        DecodeCase{"infra_v1beta1_converted", R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta1","kind":"NorvaneMachineTemplate","spec":{"template":{"spec":{"numCPUs":2}}}})",
                   true, TemplateKind::kNorvaneMachineTemplate, "infrastructure.cluster.x-k8s.io/v1beta2"},
        DecodeCase{"other_registered_kind", R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigList"})",
                   true, TemplateKind::kOther, "bootstrap.cluster.x-k8s.io/v1beta1"},
        DecodeCase{"managed_service_group", R"({"apiVersion":"zelmar.infrastructure.cluster.x-k8s.io/v1beta2","kind":"NorvaneMachineTemplate"})",
                   false, TemplateKind::kOther, ""},
        DecodeCase{"unknown_kind", R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta2","kind":"Foo"})", false,
                   TemplateKind::kOther, ""},
        DecodeCase{"no_kind", R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta2"})", false, TemplateKind::kOther, ""},
        DecodeCase{"not_an_object", R"([1])", false, TemplateKind::kOther, ""},
        DecodeCase{"known_member_wrong_type", R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate","spec":{"template":{"spec":{"preKubeadmCommands":"x"}}}})",
                   false, TemplateKind::kOther, ""},
        DecodeCase{"v1beta1_args_as_list", R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1","kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraArgs":[]}}}}}}})",
                   false, TemplateKind::kOther, ""},
        DecodeCase{"v1beta2_args_as_list", R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta2","kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraArgs":[{"name":"a","value":"b"}]}}}}}}})",
                   true, TemplateKind::kKubeadmControlPlaneTemplateV1Beta2, "controlplane.cluster.x-k8s.io/v1beta2"},
        DecodeCase{"unknown_member_any_type", R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate","spec":{"template":{"spec":{"mystery":5}}}})",
                   true, TemplateKind::kKubeadmConfigTemplateV1Beta1, "bootstrap.cluster.x-k8s.io/v1beta1"}),
    [](const auto& info) { return info.param.name; });

// The copy the patches change lives in the storage it is given, members
// included, for an object kept in its version and for a converted one.
TEST(DecoderStorageTest, CopyLivesInTheGivenStorage) {
  Decoder d(Registry::Default());
  // The first text keeps its v1beta1 version, the second is converted to v1beta2, so both ways of
  // producing the object are covered.
  for (const char* text : {R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate","spec":{"template":{}}})",
                           R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta1","kind":"NorvaneMachineTemplate","spec":{"template":{}}})"}) {
    // Declared before the result so that it is destroyed after it; the decoded object still uses
    // this memory when it goes away.
    json::monotonic_resource arena;
    auto r = d.Decode(*ParseJson(text), &arena);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->object.storage().get(), &arena) << text;
    // Looks one level down as well, since a check of the outer object alone would not cover its
    // members.
    EXPECT_EQ(r->object.at("spec").storage().get(), &arena) << text;
  }
}

// Without a slash the whole text is the version, as in "v1"; with one slash the part before it is
// the group, as in "apps/v1"; a second slash makes the text invalid.
TEST(ParseGroupVersionTest, Forms) {
  EXPECT_EQ(ParseGroupVersion("")->second, "");
  EXPECT_EQ(ParseGroupVersion("/")->first, "");
  EXPECT_EQ(ParseGroupVersion("v1")->second, "v1");
  EXPECT_EQ(ParseGroupVersion("apps/v1")->first, "apps");
  EXPECT_FALSE(ParseGroupVersion("a/b/c").has_value());
}

// Samples a few entries, including list kinds, which are registered beside the single objects. The
// last check shows that the group must match in full: a longer group ending in a known one is not
// accepted.
TEST(RegistryTest, HoldsObjectsAndListsOfSixGroupVersions) {
  const auto& r = Registry::Default();
  EXPECT_TRUE(r.Has("infrastructure.cluster.x-k8s.io", "v1beta1", "NorvaneFailureDomainList"));
  EXPECT_TRUE(r.Has("controlplane.cluster.x-k8s.io", "v1beta2", "KubeadmControlPlane"));
  EXPECT_TRUE(r.Has("bootstrap.cluster.x-k8s.io", "v1beta2", "KubeadmConfigTemplateList"));
  EXPECT_FALSE(r.Has("zelmar.infrastructure.cluster.x-k8s.io", "v1beta1", "NorvaneMachineTemplate"));
}

}  // namespace
}  // namespace orlan::api
// clang-format on
