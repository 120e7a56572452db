#include <gtest/gtest.h>

#include "api/registry.hpp"
#include "topologymutation/walker.hpp"

namespace orlan::topologymutation {
namespace {

constexpr const char* kKCT =
    R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate","metadata":{"name":"w"},)"
    R"("spec":{"template":{"spec":{"preKubeadmCommands":["a"],"unknownMember":{"x":[]}}}}})";

class WalkTest : public ::testing::Test {
 protected:
  // Holds the parsed objects the request items point into.
  runtime::GeneratePatchesRequest Request(std::vector<std::pair<std::string, std::string>> items,
                                          std::string holder_api_version = "cluster.x-k8s.io/v1beta2") {
    runtime::GeneratePatchesRequest req;
    for (auto& [uid, text] : items) {
      objects_.push_back(std::make_unique<json::value>(*ParseJson(text)));
      runtime::GeneratePatchesRequestItem item;
      item.uid = uid;
      item.object = objects_.back().get();
      item.holderReference = {holder_api_version, "MachineDeployment", "default", "md-0", "spec.template"};
      req.items.push_back(std::move(item));
    }
    return req;
  }

  runtime::GeneratePatchesResponse Walk(const runtime::GeneratePatchesRequest& req, const MutateFunc& f) {
    runtime::GeneratePatchesResponse resp;
    WalkTemplates(Context{}, decoder_, req, resp, f);
    return resp;
  }

  static Status AppendCommand(const Context&, api::DecodedObject& o, const VariableMap&, const runtime::HolderReference&) {
    if (o.kind != api::TemplateKind::kKubeadmConfigTemplateV1Beta1) return Ok();
    auto& spec = o.object.at("spec").at("template").at("spec").as_object();
    spec["preKubeadmCommands"].as_array().emplace_back("b");
    return Ok();
  }

  api::Decoder decoder_{api::Registry::Default()};
  std::vector<std::unique_ptr<json::value>> objects_;
};

TEST_F(WalkTest, AnswersEveryDecodableItemInOrder) {
  auto req = Request({{"1", kKCT},
                      {"2", R"({"apiVersion":"zelmar.infrastructure.cluster.x-k8s.io/v1beta1","kind":"ZelmarMachineTemplate"})"},
                      {"3", R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfig","spec":{}})"}});
  auto resp = Walk(req, AppendCommand);
  EXPECT_EQ(resp.status, "Success");
  EXPECT_EQ(resp.message, "");
  ASSERT_EQ(resp.items.size(), 2u);
  EXPECT_EQ(resp.items[0].uid, "1");
  EXPECT_EQ(resp.items[0].patchType, "JSONPatch");
  EXPECT_EQ(resp.items[0].patch, R"([{"op":"add","path":"/spec/template/spec/preKubeadmCommands/1","value":"b"}])");
  EXPECT_EQ(resp.items[1].uid, "3");
}

TEST_F(WalkTest, UnchangedTemplateGivesEmptyPatch) {
  auto resp = Walk(Request({{"1", kKCT}}),
                   [](const Context&, api::DecodedObject&, const VariableMap&, const runtime::HolderReference&) {
                     return Ok();
                   });
  ASSERT_EQ(resp.items.size(), 1u);
  EXPECT_EQ(resp.items[0].patch, "[]");
}

TEST_F(WalkTest, NoItemsIsSuccess) {
  auto resp = Walk(Request({}), AppendCommand);
  EXPECT_EQ(resp.status, "Success");
  EXPECT_TRUE(resp.items.empty());
}

TEST_F(WalkTest, HolderAPIVersionWithTwoSlashesFails) {
  auto resp = Walk(Request({{"1", kKCT}}, "a/b/c"), AppendCommand);
  EXPECT_EQ(resp.status, "Failure");
  EXPECT_EQ(resp.message,
            "error generating patches - HolderReference apiVersion \"a/b/c\" is not in valid format: unexpected "
            "GroupVersion string: a/b/c");
  auto ok = Walk(Request({{"1", kKCT}}, ""), AppendCommand);
  EXPECT_EQ(ok.status, "Success");
}

TEST_F(WalkTest, MutationFailureStopsTheWalkKeepingEarlierItems) {
  int calls = 0;
  auto resp = Walk(Request({{"1", kKCT}, {"2", kKCT}, {"3", kKCT}}),
                   [&calls](const Context& c, api::DecodedObject& o, const VariableMap& v,
                            const runtime::HolderReference& h) -> Status {
                     if (++calls == 2) return Fail("driver failed");
                     return AppendCommand(c, o, v, h);
                   });
  EXPECT_EQ(resp.status, "Failure");
  EXPECT_EQ(resp.message, "driver failed");
  ASSERT_EQ(resp.items.size(), 1u);
  EXPECT_EQ(resp.items[0].uid, "1");
  EXPECT_EQ(calls, 2);
}

TEST_F(WalkTest, MutationSeesMergedVariables) {
  auto req = Request({{"1", kKCT}});
  req.variables = {{"x", "1"}, {"builtin", R"({"cluster":{"name":"c"}})"}};
  req.items[0].variables = {{"x", "2"}, {"builtin", R"({"controlPlane":{"version":"v1.30.0"}})"}};
  VariableMap seen;
  Walk(req, [&seen](const Context&, api::DecodedObject&, const VariableMap& v, const runtime::HolderReference&) {
    seen = v;
    return Ok();
  });
  EXPECT_EQ(seen.at("x"), "2");
  EXPECT_EQ(seen.at("builtin"), R"({"cluster":{"name":"c"},"controlPlane":{"version":"v1.30.0"}})");
}

TEST_F(WalkTest, BuiltinMergeFailureEndsTheWalk) {
  auto req = Request({{"1", kKCT}});
  req.variables = {{"builtin", "5"}};
  req.items[0].variables = {{"builtin", "{}"}};
  auto resp = Walk(req, AppendCommand);
  EXPECT_EQ(resp.status, "Failure");
  EXPECT_EQ(resp.message.rfind("failed to merge builtin variables: failed to unmarshal builtin variable: ", 0), 0u);
}

}  // namespace
}  // namespace orlan::topologymutation
