// Node labels: the release and operator label texts, their errors, and how
// the three patches write node-labels.
#include <gtest/gtest.h>

#include "patches/node/node.hpp"
#include "support/fixture.hpp"

namespace orlan::patches::node {
namespace {

using orlan::testing::ErrorText;
using orlan::testing::J;
using orlan::testing::kBareWorkerTemplate;
using orlan::testing::kKcpWithCommandsTemplate;
using orlan::testing::kWindowsWorkerBuiltin;

// The build suffix is part of the version. kDovanData has separate entries for "v1.30.1+orlan.1"
// and "v1.30.1", and the control-plane lookup uses the whole text.
constexpr std::string_view kCPBuiltin = R"({"controlPlane":{"version":"v1.30.1+orlan.1"}})";
// The worker version has no suffix, so it picks the plain "v1.30.1" entry. The patch tests below
// rely on the class "orlan-worker" being taken as a Linux worker.
constexpr std::string_view kWorkerBuiltin = R"({"machineDeployment":{"class":"orlan-worker","version":"v1.30.1"}})";
// Release labels b=2 and a=1 for both versions; "a.b" sorts after "a" by key.
constexpr std::string_view kDovanData = R"({
  "v1.30.1+orlan.1": {"labels": {"b": "2", "a": "1"}},
  "v1.30.1": {"labels": {"b": "2", "a": "1"}},
  "v1.31.0": {"labels": {"a.b": "2", "a": "1"}},
  "v1.29.0": {}
})";

// Keys are compared before they are joined to their values. "a" is a prefix of "a.b" and so comes
// first, whereas comparing the joined texts would put "a.b=3" ahead of "a=1".
TEST(SortLabelsTest, OrdersByKey) {
  EXPECT_EQ(SortLabels({{"b", "2"}, {"a.b", "3"}, {"a", "1"}}), (std::vector<std::string>{"a=1", "a.b=3", "b=2"}));
  EXPECT_TRUE(SortLabels({}).empty());
}

// Covers how the two sources are joined: release labels in key order first, then the nodeLabels of
// the controlPlane variable, sorted among themselves and never mixed into the release part.
TEST(ControlPlaneLabelsTest, ReleaseLabelsThenSortedNodeLabels) {
  struct Case {
    std::string name;
    // Goes into the builtin variable and selects the kDovanData entry, so it decides which release
    // labels a case starts from. "v1.29.0" has an entry without labels, which isolates the node
    // labels.
    std::string version;
    std::optional<std::string> control_plane;  // nullopt: no controlPlane variable
    std::string want;
  };
  // The comma after the release labels depends on the controlPlane variable being present, not on
  // its list having entries: absent gives "a=1,b=2", while an object with no nodeLabels gives
  // "a=1,b=2,". With no release labels there is no separator either, so the result is "c=3" and
  // not ",c=3". A label without a value keeps its equals sign, as in "gpu=".
  const Case cases[] = {
      {"controlPlane absent", "v1.30.1+orlan.1", std::nullopt, "a=1,b=2"},
      {"empty nodeLabels leave a trailing comma", "v1.30.1+orlan.1", R"({"nodeLabels":[]})", "a=1,b=2,"},
      {"controlPlane without nodeLabels", "v1.30.1+orlan.1", R"({"machine":{"numCPUs":2}})", "a=1,b=2,"},
      {"node labels sorted after the release labels", "v1.30.1+orlan.1",
       R"({"nodeLabels":[{"key":"z","value":"9"},{"key":"c","value":"3"}]})", "a=1,b=2,c=3,z=9"},
      // Whole texts are compared: "a.b=2" sorts before "a=1" ('.' < '=').
      {"node labels sorted as whole texts", "v1.29.0",
       R"({"nodeLabels":[{"key":"a","value":"1"},{"key":"a.b","value":"2"}]})", "a.b=2,a=1"},
      {"release labels sorted by key", "v1.31.0", std::nullopt, "a=1,a.b=2"},
      {"no release labels", "v1.29.0", R"({"nodeLabels":[{"key":"c","value":"3"}]})", "c=3"},
      {"node label without value", "v1.29.0", R"({"nodeLabels":[{"key":"gpu"}]})", "gpu="},
      {"nothing at all", "v1.29.0", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The version is spliced between two raw string pieces, so "v1.29.0" becomes
    // {"controlPlane":{"version":"v1.29.0"}}. It must not hold characters that JSON would need
    // escaped.
    VariableMap vars = {{"builtin", R"({"controlPlane":{"version":")" + c.version + R"("}})"},
                        {"DOVAN_DATA", std::string(kDovanData)}};
    // The key is added only when the case has a value. An empty text in its place would be a
    // present variable, which is a different input from an absent one.
    if (c.control_plane) vars["controlPlane"] = *c.control_plane;
    auto labels = ComputeControlPlaneNodeLabels(Context{}, vars);
    // Must be an ASSERT, because the next line dereferences the result. A failure here ends the
    // whole test, so later cases do not run.
    ASSERT_TRUE(labels) << c.name << ": " << labels.error().message();
    EXPECT_EQ(*labels, c.want) << c.name;
  }
}

// Each case spoils one input and leaves the others it needs valid, so the expected message can
// only come from that input.
TEST(ControlPlaneLabelsTest, Errors) {
  // Owned copies are made once because std::string has no implicit conversion from
  // std::string_view, and the tables below use them many times.
  const std::string builtin(kCPBuiltin);
  const std::string data(kDovanData);
  struct Case {
    std::string name;
    VariableMap vars;
    // Only the start of the message. Texts that end in a colon and a blank stop where the JSON
    // parser's own wording begins.
    std::string want;
  };
  // The suffix case shows that there is no fallback: data for "v1.30.1" does not serve
  // "v1.30.1+orlan.1". In the case with missing keys, an absent key and an empty key count as the
  // same error, positions count from 0 over the whole list (the good entry "ok" takes position 1),
  // and all errors are gathered in one bracketed text instead of stopping at the first.
  const Case cases[] = {
      {"no version", {{"DOVAN_DATA", data}}, "could not load controlPlane version variable"},
      {"version not a text",
       {{"builtin", R"({"controlPlane":{"version":1}})"}, {"DOVAN_DATA", data}},
       "could not load controlPlane version variable"},
      {"no DOVAN_DATA", {{"builtin", builtin}}, "could not load DOVAN_DATA variable"},
      {"DOVAN_DATA unreadable", {{"builtin", builtin}, {"DOVAN_DATA", "{"}}, "unmarshal DOVAN_DATA variable: "},
      {"version without its build suffix in the data",
       {{"builtin", builtin}, {"DOVAN_DATA", R"({"v1.30.1":{"labels":{"a":"1"}}})"}},
       "cannot find DOVAN_DATA for control plane version v1.30.1+orlan.1"},
      {"controlPlane does not decode",
       {{"builtin", builtin}, {"DOVAN_DATA", data}, {"controlPlane", R"({"nodeLabels":{}})"}},
       "failed to unmarshal controlPlane variable: json: cannot unmarshal object"},
      {"node labels without keys, all reported",
       {{"builtin", builtin},
        {"DOVAN_DATA", data},
        {"controlPlane", R"({"nodeLabels":[{"value":"x"},{"key":"ok","value":"1"},{"key":"","value":"y"}]})"}},
       "[found empty controlPlane.nodeLabels key at position 0: {Key: Value:x}, found empty controlPlane.nodeLabels "
       "key "
       "at position 2: {Key: Value:y}]"},
      {"node label key that is not a label key",
       {{"builtin", builtin}, {"DOVAN_DATA", data}, {"controlPlane", R"({"nodeLabels":[{"key":"a b","value":"1"}]})"}},
       "invalid controlPlane variable: label \"a b=1\" is not a valid label key"},
      {"node label in the k8s.io namespace",
       {{"builtin", builtin}, {"DOVAN_DATA", data}, {"controlPlane", R"({"nodeLabels":[{"key":"x.k8s.io/a"}]})"}},
       "invalid controlPlane variable: label \"x.k8s.io/a=\" is in the kubernetes.io or k8s.io namespace"},
  };
  for (const Case& c : cases) {
    auto labels = ComputeControlPlaneNodeLabels(Context{}, c.vars);
    // The prefix match keeps the cases independent of parser details. The full message is printed
    // on failure, since the prefix alone would not show where the texts part.
    EXPECT_TRUE(ErrorText(labels).starts_with(c.want)) << c.name << ": " << ErrorText(labels);
  }
}

// Worker labels follow the same pattern, release part first and pool part after it, but
// nodePoolLabels may be a list of "key=value" texts or a list of objects. Both forms must give the
// same result for the same labels.
TEST(WorkerLabelsTest, BothFormsOfNodePoolLabels) {
  struct Case {
    std::string name;
    std::optional<std::string> pool;  // nullopt: no nodePoolLabels variable
    // False leaves DOVAN_DATA out altogether. For workers this is no error and just means no
    // release labels, while the control-plane computation fails without it.
    bool with_data;
    std::string want;
  };
  // The pool part is sorted on its own and duplicates are not merged: "a=0" stays behind the
  // release labels although "a=1" is already there, giving "a=1,b=2,a=0,no-value=". An empty list,
  // null and an absent variable all add nothing, not even the trailing comma that the
  // control-plane text gets. Unknown object members such as "other" are ignored, and member names
  // match in any letter case.
  const Case cases[] = {
      {"texts", R"(["role=db","env=prod"])", true, "a=1,b=2,env=prod,role=db"},
      {"objects", R"([{"key":"role","value":"db"},{"key":"env","value":"prod"}])", true, "a=1,b=2,env=prod,role=db"},
      {"member names in any case", R"([{"KEY":"role","Value":"db"},{"kEy":"env","VALUE":"prod","other":1}])", true,
       "a=1,b=2,env=prod,role=db"},
      {"object without value", R"([{"key":"gpu"},{"key":"x","value":""}])", true, "a=1,b=2,gpu=,x="},
      {"texts taken as they are", R"(["no-value=","a=0"])", true, "a=1,b=2,a=0,no-value="},
      {"empty list", "[]", true, "a=1,b=2"},
      {"null", "null", true, "a=1,b=2"},
      {"no nodePoolLabels", std::nullopt, true, "a=1,b=2"},
      {"no DOVAN_DATA", R"(["role=db"])", false, "role=db"},
      {"nothing at all", std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    VariableMap vars = {{"builtin", std::string(kWorkerBuiltin)}};
    if (c.with_data) vars["DOVAN_DATA"] = std::string(kDovanData);
    // As with controlPlane above, an absent pool must leave the key out, because an empty text is
    // not the same input.
    if (c.pool) vars["nodePoolLabels"] = *c.pool;
    auto labels = ComputeWorkerNodeLabels(Context{}, vars);
    ASSERT_TRUE(labels) << c.name << ": " << labels.error().message();
    EXPECT_EQ(*labels, c.want) << c.name;
  }
}

// Most cases leave DOVAN_DATA out, which workers allow, so the failure comes from nodePoolLabels
// alone. The version is needed once DOVAN_DATA is present, as the first case shows.
TEST(WorkerLabelsTest, Errors) {
  const std::string builtin(kWorkerBuiltin);
  const std::string data(kDovanData);
  // Shared by the cases whose JSON fits neither accepted form. The parser's detail follows the
  // colon and is left out of the comparison.
  const std::string decode_context =
      "failed to unmarshal the nodePoolLabels variable in a slice of key/value objects or in a slice of strings: ";
  struct Case {
    std::string name;
    VariableMap vars;
    std::string want;
  };
  // One bad key is reported bare, several are put in brackets. A null entry in a list of objects
  // reads as an object with an empty key, hence the error at position 2. The text form is checked
  // as strictly as the object form: "gpu" has no equals sign and is refused, and in "a=1,b=2" the
  // value is "1,b=2", whose comma and equals sign are not allowed, so one text cannot carry two
  // labels. Release labels pass the same namespace check, but the message names DOVAN_DATA as the
  // source.
  const Case cases[] = {
      {"no version", {{"DOVAN_DATA", data}}, "could not load machineDeployment version variable"},
      {"version not in the data",
       {{"builtin", R"({"machineDeployment":{"version":"v1.28.0"}})"}, {"DOVAN_DATA", data}},
       "cannot find DOVAN_DATA for machineDeployment version v1.28.0"},
      {"DOVAN_DATA does not decode",
       {{"builtin", builtin}, {"DOVAN_DATA", "[]"}},
       "unmarshal DOVAN_DATA variable: json: cannot unmarshal array"},
      {"one empty key",
       {{"builtin", builtin}, {"nodePoolLabels", R"([{"key":"a","value":"1"},{"value":"prod"}])"}},
       "found empty nodePoolLabels key at position 1: {Key: Value:prod}"},
      {"several empty keys",
       {{"builtin", builtin}, {"nodePoolLabels", R"([{"key":""},{"key":"a"},null])"}},
       "[found empty nodePoolLabels key at position 0: {Key: Value:}, found empty nodePoolLabels key at position 2: "
       "{Key: Value:}]"},
      {"mixed list", {{"builtin", builtin}, {"nodePoolLabels", R"(["a=1",{"key":"b"}])"}}, decode_context},
      {"value not a text", {{"builtin", builtin}, {"nodePoolLabels", R"([{"key":"a","value":1}])"}}, decode_context},
      {"not a list", {{"builtin", builtin}, {"nodePoolLabels", R"({"key":"a"})"}}, decode_context},
      {"not JSON", {{"builtin", builtin}, {"nodePoolLabels", "[a"}}, decode_context},
      // kubelet refuses to start with these labels.
      {"role label kubelet may not set",
       {{"builtin", builtin}, {"nodePoolLabels", R"([{"key":"node-role.kubernetes.io/worker","value":""}])"}},
       "invalid nodePoolLabels variable: label \"node-role.kubernetes.io/worker=\" is in the kubernetes.io or k8s.io "
       "namespace, where kubelet sets only kubelet.kubernetes.io/, node.kubernetes.io/ and its well-known labels"},
      {"value with a blank, text form",
       {{"builtin", builtin}, {"nodePoolLabels", R"(["env=prod x"])"}},
       "invalid nodePoolLabels variable: label \"env=prod x\" has a value that is not a valid label value"},
      {"text without a value",
       {{"builtin", builtin}, {"nodePoolLabels", R"(["gpu"])"}},
       "invalid nodePoolLabels variable: label \"gpu\" is not written as key=value"},
      {"two labels in one text",
       {{"builtin", builtin}, {"nodePoolLabels", R"(["a=1,b=2"])"}},
       "invalid nodePoolLabels variable: label \"a=1,b=2\" has a value that is not a valid label value"},
      {"release label kubelet may not set",
       {{"builtin", builtin}, {"DOVAN_DATA", R"({"v1.30.1":{"labels":{"kubernetes.io/role":"x"}}})"}},
       "invalid DOVAN_DATA variable: label \"kubernetes.io/role=x\" is in the kubernetes.io or k8s.io namespace"},
  };
  for (const Case& c : cases) {
    auto labels = ComputeWorkerNodeLabels(Context{}, c.vars);
    // Compared by prefix, so the kubelet namespace rule can be given in full in one case and cut
    // short in another.
    EXPECT_TRUE(ErrorText(labels).starts_with(c.want)) << c.name << ": " << ErrorText(labels);
  }
}

// Tests load a template, set vars_ and then run patches. Successive runs work on the same loaded
// document, so a test can run two patches and check both results afterwards.
class LabelPatchTest : public orlan::testing::PatchFixture {};

// The two control-plane patches treat an existing value differently: the init patch overwrites
// "x=y" with "a=1,b=2", the join patch keeps it and yields "x=y,a=1,b=2".
TEST_F(LabelPatchTest, InitReplacesJoinAppends) {
  // The extra argument "v" is there to show that replacing node-labels leaves its neighbours in
  // kubeletExtraArgs alone.
  Load(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{
      "initConfiguration":{"nodeRegistration":{"kubeletExtraArgs":{"node-labels":"x=y","v":"2"}}},
      "joinConfiguration":{"nodeRegistration":{"kubeletExtraArgs":{"node-labels":"x=y"}}}}}}}})");
  vars_ = {{"builtin", std::string(kCPBuiltin)}, {"DOVAN_DATA", std::string(kDovanData)}};
  ASSERT_TRUE(Run(PatchControlPlaneNodeLabelsInitConfig));
  ASSERT_TRUE(Run(PatchControlPlaneNodeLabelsJoinConfig));
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/initConfiguration/nodeRegistration/kubeletExtraArgs"),
            J(R"({"node-labels":"a=1,b=2","v":"2"})"));
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/joinConfiguration/nodeRegistration/kubeletExtraArgs"),
            J(R"({"node-labels":"x=y,a=1,b=2"})"));
  // The adjacent raw strings join into one search text. The equals sign after "a=1,b=2" belongs to
  // the expected log line: the label text is followed by "=" there.
  EXPECT_NE(log_.find(R"("[PatchControlPlaneNodeLabelsJoinConfig] Patch controlPlaneNodeLabels for Kcp template )"
                      R"(kubeadmConfigSpec/joinConfiguration/nodeRegistration/kubeletExtraArgs" a=1,b=2=)"),
            std::string::npos)
      << log_;
}

// Neither patch may depend on the section being there. With no earlier value, the join patch
// writes the labels without a leading comma.
TEST_F(LabelPatchTest, ControlPlaneSectionsCreatedWhenMissing) {
  Load(kKcpWithCommandsTemplate);
  vars_ = {{"builtin", std::string(kCPBuiltin)}, {"DOVAN_DATA", std::string(kDovanData)}};
  ASSERT_TRUE(Run(PatchControlPlaneNodeLabelsInitConfig));
  ASSERT_TRUE(Run(PatchControlPlaneNodeLabelsJoinConfig));
  // The whole section is compared, not just kubeletExtraArgs, so any other member created along
  // the way would fail the test.
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/initConfiguration"),
            J(R"({"nodeRegistration":{"kubeletExtraArgs":{"node-labels":"a=1,b=2"}}})"));
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/joinConfiguration"),
            J(R"({"nodeRegistration":{"kubeletExtraArgs":{"node-labels":"a=1,b=2"}}})"));
}

// Version v1.29.0 has no release labels and the controlPlane variable is absent, so the computed
// text is empty. Both patches then succeed without writing, unlike the worker patch, which writes
// an empty text too.
TEST_F(LabelPatchTest, EmptyControlPlaneLabelsChangeNothing) {
  Load(kKcpWithCommandsTemplate);
  vars_ = {{"builtin", R"({"controlPlane":{"version":"v1.29.0"}})"}, {"DOVAN_DATA", std::string(kDovanData)}};
  ASSERT_TRUE(Run(PatchControlPlaneNodeLabelsInitConfig));
  ASSERT_TRUE(Run(PatchControlPlaneNodeLabelsJoinConfig));
  EXPECT_TRUE(Unchanged());
  EXPECT_TRUE(Logged("controlPlaneNodeLabels is empty"));
}

// A failed computation must reach the caller with its message unaltered, and the log must name the
// patch that failed.
TEST_F(LabelPatchTest, ComputationErrorsAreLoggedAndReturned) {
  Load(kKcpWithCommandsTemplate);
  vars_ = {{"builtin", std::string(kCPBuiltin)}};
  EXPECT_EQ(ErrorText(Run(PatchControlPlaneNodeLabelsInitConfig)), "could not load DOVAN_DATA variable");
  EXPECT_EQ(ErrorText(Run(PatchControlPlaneNodeLabelsJoinConfig)), "could not load DOVAN_DATA variable");
  EXPECT_TRUE(Logged("[PatchControlPlaneNodeLabelsInitConfig] compute control plane node labels error."));
  EXPECT_TRUE(Logged("[PatchControlPlaneNodeLabelsJoinConfig] compute control plane node labels error."));

  Load(kBareWorkerTemplate);
  // DOVAN_DATA may be absent for a worker, so the entry without a key is the only thing that can
  // fail here.
  vars_ = {{"builtin", std::string(kWorkerBuiltin)}, {"nodePoolLabels", R"([{"value":"prod"}])"}};
  EXPECT_EQ(ErrorText(Run(PatchWorkerNodeLabels)), "found empty nodePoolLabels key at position 0: {Key: Value:prod}");
  EXPECT_TRUE(Logged("[PatchWorkerNodeLabels] compute worker node labels error."));
  // The class is a list instead of a text, so the check for a Linux worker fails. Its error is the
  // one returned although the version is missing as well. Assigning vars_ anew also drops the bad
  // nodePoolLabels of the step before.
  vars_ = {{"builtin", R"({"machineDeployment":{"class":[]}})"}};
  EXPECT_TRUE(
      ErrorText(Run(PatchWorkerNodeLabels)).starts_with("could not get variable builtin.machineDeployment.class"));
  EXPECT_TRUE(Logged("[PatchWorkerNodeLabels] failed to check if it is Linux worker."));
  EXPECT_TRUE(Unchanged());
}

// The worker patch has no shortcut for an empty text. Without an earlier value it writes
// "node-labels":"", and after "x=y" it appends a comma and nothing more, giving "x=y,".
TEST_F(LabelPatchTest, WorkerAppendsAlsoAnEmptyText) {
  struct Case {
    std::string name;
    std::string tpl;
    VariableMap vars;
    std::string want_args;  // kubeletExtraArgs of the join configuration
  };
  const std::string linux(kWorkerBuiltin);
  // The cases without DOVAN_DATA and nodePoolLabels produce the empty text. The last template has
  // an empty spec, so the patch has to create the path from joinConfiguration down.
  const Case cases[] = {
      {"labels set",
       std::string(kBareWorkerTemplate),
       {{"builtin", linux}, {"nodePoolLabels", R"(["role=db"])"}},
       R"({"node-labels":"role=db"})"},
      {"appended to the operator's value",
       R"({"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{"kubeletExtraArgs":{"node-labels":"x=y"}}}}}}})",
       {{"builtin", linux}, {"nodePoolLabels", R"(["role=db"])"}},
       R"({"node-labels":"x=y,role=db"})"},
      {"empty text", std::string(kBareWorkerTemplate), {{"builtin", linux}}, R"({"node-labels":""})"},
      {"empty text after the operator's value",
       R"({"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{"kubeletExtraArgs":{"node-labels":"x=y"}}}}}}})",
       {{"builtin", linux}},
       R"({"node-labels":"x=y,"})"},
      {"join configuration created",
       R"({"spec":{"template":{"spec":{}}}})",
       {{"builtin", linux}, {"nodePoolLabels", R"(["role=db"])"}},
       R"({"node-labels":"role=db"})"},
  };
  for (const Case& c : cases) {
    // A fresh template for each case is needed because the patch changes the loaded document, and
    // the next case would otherwise append to the labels of this one.
    Load(c.tpl);
    vars_ = c.vars;
    ASSERT_TRUE(Run(PatchWorkerNodeLabels)) << c.name;
    EXPECT_EQ(At("/spec/template/spec/joinConfiguration/nodeRegistration/kubeletExtraArgs"), J(c.want_args)) << c.name;
  }
}

// The labels and release data given here would change a Linux worker. Only the class in builtin
// differs, and the patch must report success without touching the template.
TEST_F(LabelPatchTest, WindowsWorkerUnchanged) {
  Load(kBareWorkerTemplate);
  vars_ = {{"builtin", std::string(kWindowsWorkerBuiltin)},
           {"nodePoolLabels", R"(["role=db"])"},
           {"DOVAN_DATA", std::string(kDovanData)}};
  ASSERT_TRUE(Run(PatchWorkerNodeLabels));
  EXPECT_TRUE(Unchanged());
}

}  // namespace
}  // namespace orlan::patches::node
