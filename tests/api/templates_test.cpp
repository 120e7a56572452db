// The template views: looking never changes a template, Mutable…() creates the
// sections it passes through, and the setters keep the encoding rules.
#include "api/templates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "api/norvane.hpp"

namespace orlan::api {
namespace {

// Returns a copy, so the parsed value may go away. The text must be a valid JSON object, as the
// parse result is used unchecked.
json::object Obj(std::string_view text) { return ParseJson(text)->as_object(); }

// --- Find…() --------------------------------------------------------------

struct FindCase {
  const char* name;
  const char* tpl;
  // Takes a mutable object, since the views are built on one; nothing but the comparison in the
  // test would notice a finder that writes.
  std::function<bool(json::object&)> found;  // runs the finder, true when it found a view
};

class FindTest : public ::testing::TestWithParam<FindCase> {};

// The template is serialized before and after the lookup, so a finder that creates a section on
// its way down fails here even if it then reports nothing.
TEST_P(FindTest, FindsNothingAndLeavesTheTemplateAsItWas) {
  json::object tpl = Obj(GetParam().tpl);
  const std::string before = json::serialize(tpl);
  EXPECT_FALSE(GetParam().found(tpl));
  EXPECT_EQ(json::serialize(tpl), before);
}

// The conjunction stops at a missing spec, so the second lookup is not made through an empty
// optional.
bool KcpClusterConfiguration(json::object& o) {
  auto spec = KubeadmControlPlaneTemplate(o).FindSpec();
  return spec && spec->FindClusterConfiguration();
}

// Each level is held in its own variable and tested before the next is asked for, because
// dereferencing an empty result is not allowed. The node registration is the third view to be
// found.
bool KcpInitNodeRegistration(json::object& o) {
  auto spec = KubeadmControlPlaneTemplate(o).FindSpec();
  if (!spec) return false;
  auto init = spec->FindInitConfiguration();
  return init && init->FindNodeRegistration();
}

// Same descent by way of the cluster configuration. A row using this helper passes whichever level
// is missing, so its JSON should leave out only the section the row is named after.
bool KcpAPIServer(json::object& o) {
  auto spec = KubeadmControlPlaneTemplate(o).FindSpec();
  if (!spec) return false;
  auto cluster = spec->FindClusterConfiguration();
  return cluster && cluster->FindAPIServer();
}

// Sections are absent, null or of another type, at different depths. A control plane template
// needs one more level, kubeadmConfigSpec, than a config template, so a present
// .spec.template.spec is not enough for it. The kct_join_missing row dereferences FindSpec
// unchecked, as its JSON does contain the spec.
INSTANTIATE_TEST_SUITE_P(
    MissingSections, FindTest,
    ::testing::Values(
        FindCase{"kcp_empty", "{}",
                 [](json::object& o) { return KubeadmControlPlaneTemplate(o).FindSpec().has_value(); }},
        FindCase{"kcp_stops_above_the_config_spec", R"({"spec":{"template":{"spec":{"rolloutBefore":{}}}}})",
                 [](json::object& o) { return KubeadmControlPlaneTemplate(o).FindSpec().has_value(); }},
        FindCase{"kcp_spec_is_not_an_object", R"({"spec":"x"})",
                 [](json::object& o) { return KubeadmControlPlaneTemplate(o).FindSpec().has_value(); }},
        FindCase{"cluster_configuration_missing",
                 R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"files":[]}}}}})", KcpClusterConfiguration},
        FindCase{"cluster_configuration_null",
                 R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":null}}}}})",
                 KcpClusterConfiguration},
        FindCase{"api_server_missing",
                 R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"dns":{}}}}}}})",
                 KcpAPIServer},
        FindCase{"node_registration_missing",
                 R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"initConfiguration":{}}}}}})",
                 KcpInitNodeRegistration},
        FindCase{"kct_empty", R"({"spec":{"template":{}}})",
                 [](json::object& o) { return KubeadmConfigTemplate(o).FindSpec().has_value(); }},
        FindCase{
            "kct_join_missing", R"({"spec":{"template":{"spec":{"preKubeadmCommands":["a"]}}}})",
            [](json::object& o) { return KubeadmConfigTemplate(o).FindSpec()->FindJoinConfiguration().has_value(); }},
        FindCase{"machine_empty", R"({"spec":{}})",
                 [](json::object& o) { return NorvaneMachineTemplate(o).FindSpec().has_value(); }},
        FindCase{"cluster_empty", "{}",
                 [](json::object& o) { return NorvaneClusterTemplate(o).FindSpec().has_value(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows that a found view works on the caller's object and not on a copy: the argument set through
// it appears in the serialized template.
TEST(FindTest, FoundViewsReadAndWriteTheTemplatesOwnSections) {
  json::object tpl = Obj(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"joinConfiguration":{"nodeRegistration":)"
                         R"({"kubeletExtraArgs":{"b":"2","a":"1"}}}}}}}})");
  auto spec = KubeadmControlPlaneTemplate(tpl).FindSpec();
  ASSERT_TRUE(spec);
  // Chained without checks because the text above contains both sections; only the last result is
  // asserted.
  auto registration = spec->FindJoinConfiguration()->FindNodeRegistration();
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->KubeletExtraArgs(), (StringMap{{"a", "1"}, {"b", "2"}}));
  // The new argument goes behind the existing ones, and b stays in front of a: writing one
  // argument must not reorder the map.
  registration->SetKubeletExtraArg("c", "3");
  EXPECT_EQ(json::serialize(tpl),
            R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"joinConfiguration":{"nodeRegistration":)"
            R"({"kubeletExtraArgs":{"b":"2","a":"1","c":"3"}}}}}}}})");
}

// A found view follows its section while members around it move, but never
// makes it again: once a patch removed the section, an access through the old
// view is refused instead of writing a new empty one.
TEST(FindTest, AFoundViewNeverCreatesItsSectionLater) {
  // The member "a" stands in front of spec only so that its removal shifts spec to another
  // position while the view is held.
  json::object tpl = Obj(R"({"a":1,"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{}}}}}})");
  auto registration = KubeadmConfigTemplate(tpl).FindSpec()->FindJoinConfiguration()->FindNodeRegistration();
  ASSERT_TRUE(registration);
  tpl.erase("a");  // moves the members after it
  registration->SetName("one");
  EXPECT_EQ(json::serialize(tpl),
            R"({"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{"name":"one"}}}}}})");

  const std::string before_removal = json::serialize(tpl);
  // Removes the section straight from the JSON, behind the view's back, as a patch would.
  tpl.at("spec").at("template").at("spec").as_object().erase("joinConfiguration");
  const std::string removed = json::serialize(tpl);
  // The refusal is an exception, since a setter that silently did nothing would lose the write.
  // The next check makes sure the template was left untouched before the throw.
  EXPECT_THROW(registration->SetName("two"), std::logic_error);
  EXPECT_EQ(json::serialize(tpl), removed);
  // Guards the test itself: if the erase had removed nothing, the comparison above would not mean
  // much.
  EXPECT_NE(removed, before_removal);

  // Below a created section, only the created steps are made again.
  json::object other = Obj("{}");
  // This view comes from MutableSpec, so it may make spec and template again, unlike the view
  // found through it below.
  const KubeadmConfigSpec spec = KubeadmConfigTemplate(other).MutableSpec();
  spec.MutableJoinConfiguration().MutableNodeRegistration();
  // The path to this view has both kinds of step: the levels down to the config spec were created,
  // the two below it were found.
  auto found = spec.FindJoinConfiguration()->FindNodeRegistration();
  other.erase("spec");
  // Although the upper part of the path could be made again, the found part could not, so the
  // write as a whole is refused.
  EXPECT_THROW(found->SetName("x"), std::logic_error);
  // The same spec view still works after the removal: each Mutable call makes its own section
  // again on the way to the write.
  spec.MutableJoinConfiguration().MutableNodeRegistration().SetName("y");
  EXPECT_EQ(json::serialize(other),
            R"({"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{"name":"y"}}}}}})");
}

// --- Mutable…() -----------------------------------------------------------

TEST(MutableTest, CreatesEachMissingSectionEmpty) {
  // Starts with template set to null, which has to be replaced by an object, just as a missing
  // section would be added. The member kind must survive untouched.
  json::object tpl = Obj(R"({"kind":"KubeadmControlPlaneTemplate","spec":{"template":null}})");
  KubeadmControlPlaneTemplate(tpl).MutableSpec().MutableClusterConfiguration().MutableAPIServer();
  EXPECT_EQ(json::serialize(tpl),
            R"({"kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":{"kubeadmConfigSpec":)"
            R"({"clusterConfiguration":{"apiServer":{}}}}}}})");

  json::object machine = Obj("{}");
  // Even the list is created: a machine without a network gets a devices list with a single new
  // entry, and the name is written into that one.
  NorvaneMachineTemplate(machine).MutableSpec().MutableFirstNetworkDevice().SetNetworkName("vm-network");
  EXPECT_EQ(json::serialize(machine),
            R"({"spec":{"template":{"spec":{"network":{"devices":[{"networkName":"vm-network"}]}}}}})");
}

TEST(MutableTest, AViewStaysValidWhileSectionsAreAddedAboveIt) {
  json::object tpl = Obj("{}");
  // Both views are taken before the loops below add members, so a view that kept a raw pointer to
  // its section would be left dangling.
  const KubeadmConfigSpec spec = KubeadmConfigTemplate(tpl).MutableSpec();
  const NodeRegistration registration = spec.MutableJoinConfiguration().MutableNodeRegistration();
  // Enough new members to make the objects above the view grow and move.
  for (int i = 0; i < 64; ++i) spec.AppendPreKubeadmCommands({std::to_string(i)});
  // Grows the outermost object too, not just the config spec, so that levels above and beside the
  // view's path are reallocated.
  for (int i = 0; i < 64; ++i) tpl[std::to_string(i)] = i;
  registration.SetName("node");
  // Compares only the join configuration; the numbered members and the commands are there just to
  // force growth.
  EXPECT_EQ(tpl.at("spec").at("template").at("spec").at("joinConfiguration"),
            *ParseJson(R"({"nodeRegistration":{"name":"node"}})"));
}

// A view remembers where it found its section; members removed or replaced
// above it (removal moves other members into the gap) are followed, never a
// stale place.
TEST(MutableTest, AViewFollowsItsSectionWhenMembersAboveItAreRemovedOrReplaced) {
  // Members are placed in front of and behind the sections on the path, at two levels, so that
  // each removal below really moves one of them.
  json::object tpl = Obj(R"({"a":1,"z":4,"spec":{"b":2,"c":3,"template":{"spec":{}}}})");
  const NodeRegistration registration =
      KubeadmConfigTemplate(tpl).MutableSpec().MutableJoinConfiguration().MutableNodeRegistration();
  registration.SetName("one");
  // Looks the section up from the root on each call and returns a copy, so the check does not
  // depend on the view under test or on an old position.
  const auto join = [&tpl] { return tpl.at("spec").at("template").at("spec").at("joinConfiguration"); };
  EXPECT_EQ(join(), *ParseJson(R"({"nodeRegistration":{"name":"one"}})"));

  // A removal moves the last member into the gap: here the view's own sections.
  tpl.erase("a");
  tpl.at("spec").as_object().erase("b");
  // Fatal, because the rest relies on this layout: spec has moved from the third place to the
  // first, and template likewise within it. Had nothing moved, the next write would prove little.
  ASSERT_EQ(json::serialize(tpl), R"({"spec":{"template":{"spec":{"joinConfiguration":)"
                                  R"({"nodeRegistration":{"name":"one"}}}},"c":3},"z":4})");
  registration.SetName("two");
  EXPECT_EQ(join(), *ParseJson(R"({"nodeRegistration":{"name":"two"}})"));

  // Replaced by a text: made an object again, empty, when written.
  tpl["spec"] = "text";
  // The path was created through Mutable calls, so the levels lost under the text "text" are built
  // again, and z beside them is kept.
  registration.SetName("three");
  EXPECT_EQ(json::serialize(tpl),
            R"({"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{"name":"three"}}}}},"z":4})");

  // Removed: another member takes its place, and the section is created anew.
  tpl.erase("spec");
  // Forty new members fill the places after z, including the one spec used to have, so a view
  // trusting a remembered position would land on a foreign member.
  for (int i = 0; i < 40; ++i) tpl[std::to_string(i)] = i;
  registration.SetName("four");
  EXPECT_EQ(join(), *ParseJson(R"({"nodeRegistration":{"name":"four"}})"));
  EXPECT_EQ(tpl.at("z"), 4);
  // The 40 numbered members, z and the newly created spec make 42; a write that replaced one of
  // them or created spec twice would change the count.
  EXPECT_EQ(tpl.size(), 42u);
}

// --- Setters ----------------------------------------------------------------

struct SetterCase {
  const char* name;
  // Most rows hold only the section itself, as the view is built directly on it; the rollout row
  // starts from a whole template because its setter belongs to the template view.
  const char* before;  // the section the setter writes into
  std::function<void(json::object&)> set;
  const char* after;
};

class SetterTest : public ::testing::TestWithParam<SetterCase> {};

// Compares serialized text, so the position of a member counts as well as its value: a rewritten
// ntp must stay in front of x.
TEST_P(SetterTest, KeepsTheEncodingRules) {
  json::object o = Obj(GetParam().before);
  GetParam().set(o);
  EXPECT_EQ(json::serialize(o), GetParam().after);
}

// Three habits are fixed here. An empty list, map or text removes the member instead of storing an
// empty one. Erasing a single kubelet argument leaves the map behind even if it is now empty, and
// does not create a map that was absent. Setting ntp or rolloutBefore replaces the whole object,
// so members such as "other" are gone afterwards.
INSTANTIATE_TEST_SUITE_P(
    Members, SetterTest,
    ::testing::Values(
        SetterCase{"cert_sans_empty_removes", R"({"certSANs":["a"],"x":1})",
                   [](json::object& o) { APIServer(o).SetCertSANs({}); }, R"({"x":1})"},
        SetterCase{"cert_sans_replace", R"({"certSANs":["a"]})",
                   [](json::object& o) {
                     // The old list is replaced and not extended: the entry a does not appear in
                     // the result.
                     APIServer(o).SetCertSANs({"b", "c"});
                   },
                   R"({"certSANs":["b","c"]})"},
        SetterCase{"timeout_empty_removes", R"({"timeoutForControlPlane":"4m0s"})",
                   [](json::object& o) { APIServer(o).SetTimeoutForControlPlane(""); }, "{}"},
        SetterCase{"timeout_set", "{}", [](json::object& o) { APIServer(o).SetTimeoutForControlPlane("1m0s"); },
                   R"({"timeoutForControlPlane":"1m0s"})"},
        SetterCase{"image_tag_empty_removes", R"({"imageRepository":"r","imageTag":"t"})",
                   [](json::object& o) { ImageMeta(o).SetImageTag(""); }, R"({"imageRepository":"r"})"},
        SetterCase{"image_set", "{}",
                   [](json::object& o) {
                     ImageMeta(o).SetImageRepository("r");
                     // Goes through a second view of the same object, which shows that each setter
                     // touches only its own member.
                     ImageMeta(o).SetImageTag("t");
                   },
                   R"({"imageRepository":"r","imageTag":"t"})"},
        SetterCase{"local_etcd_args_empty_removes", R"({"extraArgs":{"a":"1"}})",
                   [](json::object& o) { LocalEtcd(o).SetExtraArgs({}); }, "{}"},
        SetterCase{"erase_kubelet_arg_keeps_the_map", R"({"kubeletExtraArgs":{"tls-cipher-suites":"x"}})",
                   [](json::object& o) { NodeRegistration(o).EraseKubeletExtraArg("tls-cipher-suites"); },
                   R"({"kubeletExtraArgs":{}})"},
        SetterCase{"erase_kubelet_arg_without_map", "{}",
                   [](json::object& o) { NodeRegistration(o).EraseKubeletExtraArg("a"); }, "{}"},
        SetterCase{"ntp_written_anew", R"({"ntp":{"servers":["old"],"enabled":false,"other":1},"x":1})",
                   [](json::object& o) { KubeadmConfigSpec(o).SetNTP({"a"}, true); },
                   R"({"ntp":{"servers":["a"],"enabled":true},"x":1})"},
        SetterCase{"ntp_without_servers", R"({"ntp":{"servers":["old"]}})",
                   [](json::object& o) { KubeadmConfigSpec(o).SetNTP({}, std::nullopt); }, R"({"ntp":{}})"},
        SetterCase{"rollout_before_written_anew", R"({"spec":{"template":{"spec":{"rolloutBefore":{"other":1}}}}})",
                   [](json::object& o) { KubeadmControlPlaneTemplate(o).SetCertificatesExpiryDays(21); },
                   R"({"spec":{"template":{"spec":{"rolloutBefore":{"certificatesExpiryDays":21}}}}})"},
        SetterCase{"image_repository_of_cluster_configuration", R"({"imageRepository":"old"})",
                   [](json::object& o) { ClusterConfiguration(o).SetImageRepository("new"); },
                   R"({"imageRepository":"new"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Readers ------------------------------------------------------------------

TEST(ReaderTest, ExternalEtcdAndCoresPerSocketAreReadWithoutCreating) {
  // External etcd is recognized by the presence of its section: an empty endpoints list still
  // counts, while a null etcd or one with only a local section does not.
  struct Case {
    const char* cluster;
    bool external;
  };
  for (const Case& c : {Case{"{}", false}, Case{R"({"etcd":{"local":{}}})", false},
                        Case{R"({"etcd":{"external":{"endpoints":[]}}})", true}, Case{R"({"etcd":null})", false}}) {
    json::object o = Obj(c.cluster);
    EXPECT_EQ(ClusterConfiguration(o).UsesExternalEtcd(), c.external) << c.cluster;
    // The expected side is parsed and serialized again instead of using the raw text, so
    // formatting cannot cause a difference; what remains is a section created by the reader.
    EXPECT_EQ(json::serialize(o), json::serialize(Obj(c.cluster)));
  }

  // Zero and absent must stay apart: a stored 0 is returned as 0, and only a missing or null
  // member gives nullopt.
  struct Cores {
    const char* spec;
    std::optional<int64_t> want;
  };
  for (const Cores& c : {Cores{"{}", std::nullopt}, Cores{R"({"numCoresPerSocket":null})", std::nullopt},
                         Cores{R"({"numCoresPerSocket":0})", 0}, Cores{R"({"numCoresPerSocket":4})", 4}}) {
    json::object o = Obj(c.spec);
    EXPECT_EQ(NorvaneMachineSpec(o).NumCoresPerSocket(), c.want) << c.spec;
  }
}

// The two template kinds keep the config spec at different depths, so the same document gives a
// result for one and nothing for the other: .spec.template.spec is the config spec itself in a
// config template, but in a control plane template it lies one level lower.
TEST(ReaderTest, UserDataIsTheConfigSpecWhateverItsKind) {
  json::object none = Obj(R"({"spec":{"template":{"spec":{}}}})");
  EXPECT_EQ(FindUserData(KubeadmControlPlaneTemplate(none)), nullptr);
  EXPECT_NE(FindUserData(KubeadmConfigTemplate(none)), nullptr);

  // Here the config spec is a text rather than an object. FindUserData returns the value whatever
  // its type, so callers must check the type before treating it as an object.
  json::object text = Obj(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":"{{ x }}"}}}})");
  const json::value* part = FindUserData(KubeadmControlPlaneTemplate(text));
  // Fatal, since the pointer is dereferenced next. The view passed in was a temporary and is
  // already gone by then, so the pointer must not depend on it.
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(*part, "{{ x }}");
}

}  // namespace
}  // namespace orlan::api
