/*
 * Exercises the runtime hook handlers, the reshaping of extraArgs and the v1beta2 adapters from
 * the outside. The handler tests build a JSON request, pass it through a serve function made from
 * the fixture's handlers and compare members of the JSON response, decoding the base64 patch where
 * its operations matter. The adapter tests skip the hooks: they hand a v1beta2 template and a
 * callback to the adapter, the callback edits a v1beta1 view of it, and the test compares the
 * template that comes back. Templates are compared as serialized text, so member order counts as
 * well as content.
 */
#include <gtest/gtest.h>

#include "api/variable_catalogue.hpp"
#include "handlers/handlers.hpp"
#include "handlers/topology_mutation.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace orlan::handlers {
namespace {

// Calls the generate-patches serve function with a JSON body.
json::value Serve(const runtime::HookServe& s, std::string_view body) { return *ParseJson(s.serve(Context{}, body)); }

// GoogleTest builds a fresh fixture for each test, so h_ is constructed before SetUp loads the
// variable catalogue, and the test body runs after both. A failed ASSERT in SetUp keeps the body
// from running at all.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api::LoadVariableCatalogue().has_value()); }
  ExtensionHandlers h_ = NewExtensionHandlers(api::Registry::Default());
};

// The object is spliced in as raw JSON and must be one complete value. The version and flavor go
// between quotes without escaping, so neither may contain a quote or a backslash. The request has
// a single item, which is why the tests look at index 0 of the response.
std::string GenerateBody(std::string_view version, std::string_view object, std::string_view flavor = "orlan") {
  return std::string(R"({"settings":{"flavor":")") + std::string(flavor) + R"(","version":")" + std::string(version) +
         R"("},"items":[{"uid":"u1","holderReference":{"apiVersion":"cluster.x-k8s.io/v1beta2","kind":"Cluster"},"object":)" +
         std::string(object) + "}]}";
}

// With its spec empty, this template gives the patches nothing to change under the "orlans"
// flavor; ResponsesCarryTypeMetadata relies on that for its empty patch.
constexpr const char* kKCT =
    R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate","spec":{"template":{"spec":{}}}})";

// One lowercase "v" is dropped before parsing: "v1.3.0" and "1.3.0" both pass, and "v" alone gives
// the same message as "", with nothing between the parentheses. A capital "V" stays and is
// reported as part of the major number "V1".
TEST_F(HandlersTest, VersionSettingIsParsedStrictly) {
  struct Case {
    const char* version;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"v1.3.0", ""},
      {"1.3.0", ""},
      {"1.2.0+build.7", ""},
      {"V1.3.0", "semver: Parse(V1.3.0): Invalid character(s) found in major number \"V1\""},
      {"1.3", "semver: Parse(1.3): No Major.Minor.Patch elements found"},
      {"01.3.0", "semver: Parse(01.3.0): Major number must not contain leading zeroes \"01\""},
      {"", "semver: Parse(): Version string empty"},
      {"v", "semver: Parse(): Version string empty"},
  };
  const auto serve = ServeGeneratePatches(h_);
  for (const auto& c : cases) {
    const json::value resp = Serve(serve, GenerateBody(c.version, kKCT, "orlans"));
    if (std::string_view(c.message).empty()) {
      EXPECT_EQ(resp.at("status").as_string(), "Success") << c.version;
      EXPECT_EQ(resp.at("items").as_array().size(), 1u) << c.version;
    } else {
      EXPECT_EQ(resp.at("status").as_string(), "Failure") << c.version;
      EXPECT_EQ(resp.at("message").as_string(), c.message) << c.version;
      // On failure the items member is left out altogether; it is not an empty list.
      EXPECT_FALSE(resp.as_object().contains("items")) << c.version;
    }
  }
}

TEST_F(HandlersTest, ResponsesCarryTypeMetadata) {
  // The object needs no change, yet its item is still returned, carrying an encoded empty list of
  // operations.
  const json::value resp = Serve(ServeGeneratePatches(h_), GenerateBody("v1.2.0", kKCT, "orlans"));
  EXPECT_EQ(resp.at("apiVersion").as_string(), "hooks.runtime.cluster.x-k8s.io/v1alpha1");
  EXPECT_EQ(resp.at("kind").as_string(), "GeneratePatchesResponse");
  // "[]" in standard base64
  EXPECT_EQ(resp.at("items").at(0).at("patch").as_string(), "W10=");
}

// The three bodies fail at different depths: text that does not parse, a top level that is not an
// object, and a member of the wrong type. All are answered with a normal Failure response, so
// Serve can still parse the result.
TEST_F(HandlersTest, BodiesThatAreNotTheRequestRecordFail) {
  for (const char* body : {"not json", "[1,2]", R"({"items":"x"})"}) {
    const json::value resp = Serve(ServeGeneratePatches(h_), body);
    EXPECT_EQ(resp.at("status").as_string(), "Failure") << body;
    // 29 is the length of the fixed prefix including its trailing space. The text behind it
    // differs by failure and is left open.
    EXPECT_EQ(std::string_view(resp.at("message").as_string()).substr(0, 29), "error unmarshalling request: ") << body;
  }
}

TEST_F(HandlersTest, DiscoverVariablesByFlavor) {
  const auto serve = ServeDiscoverVariables(h_);
  const json::value orlan = Serve(serve, R"({"settings":{"flavor":"orlan"}})");
  EXPECT_EQ(orlan.at("status").as_string(), "Success");
  EXPECT_EQ(orlan.at("variables").as_array().size(), 39u);
  const json::value marl = Serve(serve, R"({"settings":{"flavor":"marl"}})");
  // This has to be an ASSERT because the next check indexes element 0.
  ASSERT_EQ(marl.at("variables").as_array().size(), 1u);
  EXPECT_EQ(marl.at("variables").at(0).at("name").as_string(), "kubeadmControlPlaneMaxSurge");
  // A request without a flavor is not an error: it succeeds and the variables member is missing
  // rather than empty.
  const json::value none = Serve(serve, "{}");
  EXPECT_EQ(none.at("status").as_string(), "Success");
  EXPECT_FALSE(none.as_object().contains("variables"));
}

// The entries are bare numbers with neither name nor value, and the answer is still Success.
TEST_F(HandlersTest, ValidateTopologyAcceptsAnything) {
  const json::value resp = Serve(ServeValidateTopology(h_), R"({"variables":[1,2,3]})");
  EXPECT_EQ(resp.at("status").as_string(), "Success");
  EXPECT_EQ(resp.at("kind").as_string(), "ValidateTopologyResponse");
}

// The decision rests on the type of controlPlane.version, not on its content: an empty string
// counts, the number 131 does not. Text that does not parse and a missing builtin variable give
// false rather than an error.
TEST(ControlPlaneConditionTest, NeedsVersionAsJSONString) {
  EXPECT_TRUE(IsControlPlaneMachineTemplate({{"builtin", R"({"controlPlane":{"version":"v1.31.1"}})"}}));
  EXPECT_TRUE(IsControlPlaneMachineTemplate({{"builtin", R"({"controlPlane":{"version":""}})"}}));
  EXPECT_FALSE(IsControlPlaneMachineTemplate({{"builtin", R"({"controlPlane":{"version":131}})"}}));
  EXPECT_FALSE(IsControlPlaneMachineTemplate({{"builtin", R"({"machineDeployment":{"version":"v1.31.1"}})"}}));
  EXPECT_FALSE(IsControlPlaneMachineTemplate({{"builtin", "not json"}}));
  EXPECT_FALSE(IsControlPlaneMachineTemplate({}));
}

// The walk goes down through nested objects but not into arrays, so the extraArgs inside "x" keeps
// its map form. Lists come out sorted by name, an empty map becomes an empty list, and a value
// that is not a map, such as "s", is left alone.
TEST(WalkExtraArgsTest, ReshapesBothWays) {
  json::value v = *ParseJson(
      R"({"a":{"extraArgs":{"b":"2","a":"1"},"x":[{"extraArgs":{"k":"v"}}]},"kubeletExtraArgs":{},"n":{"extraArgs":"s"}})");
  walkExtraArgs(v, ArgsDirection::kMapToArray);
  EXPECT_EQ(json::serialize(v),
            R"({"a":{"extraArgs":[{"name":"a","value":"1"},{"name":"b","value":"2"}],"x":[{"extraArgs":{"k":"v"}}]},)"
            R"("kubeletExtraArgs":[],"n":{"extraArgs":"s"}})");

  // In this direction the later of two equal names wins, so b ends as "3" but keeps its first
  // position. A missing or non-string value becomes "", which covers a and c. The entry without a
  // name and the bare 7 are dropped.
  json::value w = *ParseJson(
      R"({"extraArgs":[{"name":"b","value":"1"},{"name":"a"},{"name":"b","value":"3"},{"value":"x"},7,{"name":"c","value":5}]})");
  walkExtraArgs(w, ArgsDirection::kArrayToMap);
  EXPECT_EQ(json::serialize(w), R"({"extraArgs":{"b":"3","a":"","c":""}})");
}

TEST(TransformExtraArgsTest, RejectsNonJSON) {
  EXPECT_FALSE(transformExtraArgsArrayToMap("{").has_value());
  EXPECT_EQ(*transformExtraArgsMapToArray(R"({"extraArgs":{"z":"1"}})"), R"({"extraArgs":[{"name":"z","value":"1"}]})");
}

std::string DecodeBase64(std::string_view in) { return base64::Decode(in).value(); }

TEST_F(HandlersTest, V1Beta2ArgumentListsComeBackSortedAndWithoutEmptySections) {
  // No patch touches the arguments, yet the round trip through the map form
  // sorts them by name and keeps the later of two equal names; the empty
  // cluster configuration sections it creates never reach the patch.
  const char* kcp =
      R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta2","kind":"KubeadmControlPlaneTemplate","spec":{"template":)"
      R"({"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraArgs":[{"name":"b","value":"2"},)"
      R"({"name":"a","value":"1"},{"name":"b","value":"3"}]}}}}}}})";
  const json::value resp = Serve(ServeGeneratePatches(h_), GenerateBody("v1.1.0", kcp));
  ASSERT_EQ(resp.at("status").as_string(), "Success");
  // The diff compares lists by position. The input b=2, a=1, b=3 becomes a=1, b=3, so index 0
  // changes from b/2 to a/1, index 1 from a/1 to b/3, and index 2 is removed: five operations in
  // all.
  EXPECT_EQ(
      DecodeBase64(resp.at("items").at(0).at("patch").as_string()),
      R"([{"op":"replace","path":"/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/extraArgs/0/name","value":"a"},)"
      R"({"op":"replace","path":"/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/extraArgs/0/value","value":"1"},)"
      R"({"op":"replace","path":"/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/extraArgs/1/name","value":"b"},)"
      R"({"op":"replace","path":"/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/extraArgs/1/value","value":"3"},)"
      R"({"op":"remove","path":"/spec/template/spec/kubeadmConfigSpec/clusterConfiguration/apiServer/extraArgs/2"}])");

  const char* bare =
      R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta2","kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":{"kubeadmConfigSpec":{"files":[{"path":"/a"}]}}}}})";
  const json::value unchanged = Serve(ServeGeneratePatches(h_), GenerateBody("v1.2.0", bare, "orlans"));
  EXPECT_EQ(DecodeBase64(unchanged.at("items").at(0).at("patch").as_string()), "[]");
}

}  // namespace
}  // namespace orlan::handlers

namespace orlan::handlers {
namespace {

// Returns the object by value, so each test owns a template the adapter can change in place. The
// text must be a valid JSON object.
json::object V2(std::string_view text) { return ParseJson(text)->as_object(); }

TEST(AdaptV1Beta2Test, CarriesOverRotationAndTimeoutAndSortsArguments) {
  json::object tpl = V2(
      R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta2","kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":)"
      R"({"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraArgs":[{"name":"z","value":"1"}]}},)"
      R"("initConfiguration":{"timeouts":{"kubeletHealthCheckSeconds":5}},"x":[{"extraArgs":{"k":"v"}}]}}}}})");
  auto s = AdaptKCPV1Beta2(Context{}, tpl, [](api::KubeadmControlPlaneTemplate& t) {
    t.MutableSpec().MutableClusterConfiguration().MutableAPIServer().SetExtraArg("a", "2");
    // 8m20.9s is 500.9 seconds and arrives as 500, so the fraction is cut off, not rounded. The
    // value moves out of apiServer into the timeouts of both initConfiguration and
    // joinConfiguration, next to the kubeletHealthCheckSeconds already there.
    t.MutableSpec().MutableClusterConfiguration().MutableAPIServer().Json()["timeoutForControlPlane"] = "8m20.9s";
    // The day count ends up in rollout.before, a sibling of kubeadmConfigSpec and not part of it.
    t.SetCertificatesExpiryDays(21);
    // An explicitly empty taints list must survive as []. In kubeadm it means no taints, while a
    // missing list lets the default control-plane taint apply.
    t.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration().SetTaints({});
    return Ok();
  });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(
      json::serialize(tpl),
      R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta2","kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":)"
      R"({"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraArgs":[{"name":"a","value":"2"},{"name":"z","value":"1"}]}},)"
      R"("initConfiguration":{"timeouts":{"kubeletHealthCheckSeconds":5,"controlPlaneComponentHealthCheckSeconds":500}},)"
      R"("x":[{"extraArgs":{"k":"v"}}],"joinConfiguration":{"nodeRegistration":{"taints":[]},)"
      R"("timeouts":{"controlPlaneComponentHealthCheckSeconds":500}}},"rollout":{"before":{"certificatesExpiryDays":21}}}}}})");
}

TEST(AdaptV1Beta2Test, ClampsLongTimeouts) {
  json::object tpl = V2(R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{}}}}})");
  auto s = AdaptKCPV1Beta2(Context{}, tpl, [](api::KubeadmControlPlaneTemplate& t) {
    // 1000000h is 3,600,000,000 seconds, above the 32-bit signed maximum of 2,147,483,647, so the
    // result is held at that maximum.
    t.MutableSpec().MutableClusterConfiguration().MutableAPIServer().Json()["timeoutForControlPlane"] = "1000000h";
    return Ok();
  });
  ASSERT_TRUE(s.has_value());
  const auto& spec = tpl.at("spec").at("template").at("spec").at("kubeadmConfigSpec");
  EXPECT_EQ(spec.at("initConfiguration").at("timeouts").at("controlPlaneComponentHealthCheckSeconds").as_int64(),
            2147483647);
  EXPECT_FALSE(spec.as_object().contains("clusterConfiguration"));  // never an empty section
}

TEST(AdaptV1Beta2Test, DriverErrorLeavesTemplateUntouched) {
  const char* text = R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"files":[{"path":"/a"}]}}}}})";
  json::object tpl = V2(text);
  auto s = AdaptKCPV1Beta2(Context{}, tpl, [](api::KubeadmControlPlaneTemplate& t) -> Status {
    // The command is appended before the callback fails. The template still has to match its
    // original text, so edits may reach it only after the callback succeeds, and the callback's
    // message is passed on without a prefix.
    t.MutableSpec().AppendPreKubeadmCommands({"echo"});
    return Fail("driver says no");
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "driver says no");
  EXPECT_EQ(json::serialize(tpl), json::serialize(V2(text)));
}

// Argument lists are reshaped and sorted as for control planes, but the timeout stays where the
// callback put it, as the string "1m", and no timeouts section appears.
TEST(AdaptV1Beta2Test, WorkerTemplatesCarryNothingOver) {
  json::object tpl = V2(
      R"({"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{"kubeletExtraArgs":[{"name":"b","value":"1"}]}}}}}})");
  auto s = AdaptKubeadmConfigV1Beta2(tpl, [](api::KubeadmConfigTemplate& t) {
    t.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration().SetKubeletExtraArg("a", "0");
    t.MutableSpec().MutableClusterConfiguration().MutableAPIServer().Json()["timeoutForControlPlane"] = "1m";
    return Ok();
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(
      json::serialize(tpl),
      R"({"spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{"kubeletExtraArgs":)"
      R"([{"name":"a","value":"0"},{"name":"b","value":"1"}]}},"clusterConfiguration":{"apiServer":{"timeoutForControlPlane":"1m"}}}}}})");
}

// Lists that lose their last entry disappear instead of staying as []. The nodeRegistration object
// was in the input, so it remains as {} even after its single member is gone.
TEST(AdaptV1Beta2Test, MembersThePatchesEmptiedAreRemoved) {
  json::object tpl = V2(
      R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"certSANs":["old.example"],)"
      R"("extraArgs":[{"name":"a","value":"1"}]}},"joinConfiguration":{"nodeRegistration":{"kubeletExtraArgs":)"
      R"([{"name":"pod-infra-container-image","value":"pause:3.9"}]}}}}}}})");
  auto s = AdaptKCPV1Beta2(Context{}, tpl, [](api::KubeadmControlPlaneTemplate& t) {
    api::WriteStringList(t.MutableSpec().MutableClusterConfiguration().MutableAPIServer().Json(), "certSANs", {});
    api::NodeRegistration nr = t.MutableSpec().MutableJoinConfiguration().MutableNodeRegistration();
    // args is a copy, so erasing from it changes nothing in the template until SetKubeletExtraArgs
    // writes it back.
    api::StringMap args = nr.KubeletExtraArgs();
    args.erase("pod-infra-container-image");
    nr.SetKubeletExtraArgs(args);
    return Ok();
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(json::serialize(tpl),
            R"({"spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":)"
            R"({"extraArgs":[{"name":"a","value":"1"}]}},"joinConfiguration":{"nodeRegistration":{}}}}}}})");
}

TEST(AdaptV1Beta2Test, WrongTypedV1Beta1MemberFailsTheDecode) {
  json::object tpl = V2(R"({"spec":{"template":{"spec":{"preKubeadmCommands":"not a list"}}}})");
  // The callback does nothing and returns Ok, so the failure can come only from decoding the
  // template into its v1beta1 form.
  auto s = AdaptKubeadmConfigV1Beta2(tpl, [](api::KubeadmConfigTemplate&) { return Ok(); });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("unmarshal to v1beta1 KubeadmConfigTemplate: ", 0), 0u);
}

}  // namespace
}  // namespace orlan::handlers
