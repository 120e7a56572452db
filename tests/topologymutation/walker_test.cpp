/*
 * Checks the walk over the templates of a patch request: which items are answered, with what
 * patch, and what ends the walk early. Request builds the input with raw pointers into objects_,
 * so the fixture has to outlive each walk. Walk hands WalkTemplates a fresh response and a
 * mutation function, and the tests then read the items, status and message, or what the mutation
 * itself recorded. Several tests mutate through AppendCommand, whose one-element change makes the
 * expected patch predictable.
 */
#include <gtest/gtest.h>


#include "api/registry.hpp"
#include "topologymutation/variables.hpp"
#include "topologymutation/walker.hpp"
#include "util/log.hpp"

namespace orlan::topologymutation {
namespace {

// The command list starts with one entry, so an appended one lands at index 1. The patches
// expected below have no operation for unknownMember, so the walk must carry it through unchanged.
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
      // Each value has its own allocation, so growth of the vector leaves the addresses already
      // given to items intact. The parse result is dereferenced unchecked: the text must be valid
      // JSON.
      objects_.push_back(std::make_unique<json::value>(*ParseJson(text)));
      runtime::GeneratePatchesRequestItem item;
      item.uid = uid;
      item.object = objects_.back().get();
      item.holderReference = {holder_api_version, "MachineDeployment", "default", "md-0", "spec.template"};
      req.items.push_back(std::move(item));
    }
    return req;
  }

  runtime::GeneratePatchesResponse Walk(const runtime::GeneratePatchesRequest& req, const MutateFunc& f,
                                        bool encode_items = false) {
    runtime::GeneratePatchesResponse resp;
    // With encoded engaged, the walk writes items there as they are made and leaves resp.items
    // empty.
    if (encode_items) resp.encoded.emplace();
    WalkTemplates(Context{}, decoder_, req, resp, f);
    return resp;
  }

  static Status AppendCommand(const Context&, api::DecodedObject& o, const VariableMap&,
                              const runtime::HolderReference&) {
    // Other kinds succeed untouched, so a request may mix templates.
    if (o.kind != api::TemplateKind::kKubeadmConfigTemplateV1Beta1) return Ok();
    // at() throws on a missing level, so a template of this kind needs the whole
    // spec.template.spec path.
    auto& spec = o.object.at("spec").at("template").at("spec").as_object();
    spec["preKubeadmCommands"].as_array().emplace_back("b");
    return Ok();
  }

  api::Decoder decoder_{api::Registry::Default()};
  // Owns what item.object points to. It only grows during a test, so requests built earlier in
  // that test stay usable.
  std::vector<std::unique_ptr<json::value>> objects_;
};

// Item 2 gets neither an answer nor an error, which leaves two answers for three items. Item 3 is
// answered although AppendCommand does not change it.
TEST_F(WalkTest, AnswersEveryDecodableItemInOrder) {
  auto req = Request(
      {{"1", kKCT},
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

// An untouched item is still answered, with an empty JSON array rather than an empty string.
TEST_F(WalkTest, UnchangedTemplateGivesEmptyPatch) {
  auto resp = Walk(Request({{"1", kKCT}}), [](const Context&, api::DecodedObject&, const VariableMap&,
                                              const runtime::HolderReference&) { return Ok(); });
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
  // An empty apiVersion is accepted; the malformed one above ends the walk before any success is
  // reported.
  auto ok = Walk(Request({{"1", kKCT}}, ""), AppendCommand);
  EXPECT_EQ(ok.status, "Success");
}

TEST_F(WalkTest, MutationFailureStopsTheWalkKeepingEarlierItems) {
  int calls = 0;
  auto resp = Walk(Request({{"1", kKCT}, {"2", kKCT}, {"3", kKCT}}),
                   [&calls](const Context& c, api::DecodedObject& o, const VariableMap& v,
                            const runtime::HolderReference& h) -> Status {
                     // The second call belongs to item 2: item 1 is already answered and item 3 is
                     // never reached, so calls stays at 2. The error text arrives in the response
                     // without a prefix.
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
  // For x the item's value replaces the request's, 2 over 1. The two builtin values are merged
  // instead, so cluster from the request and controlPlane from the item both show up.
  req.variables = {{"x", "1"}, {"builtin", R"({"cluster":{"name":"c"}})"}};
  req.items[0].variables = {{"x", "2"}, {"builtin", R"({"controlPlane":{"version":"v1.30.0"}})"}};
  // Read while the walk runs: an item's map and its merged values live in the
  // request's memory, which is gone once the walk returns.
  std::string x, builtin;
  Walk(req, [&](const Context&, api::DecodedObject&, const VariableMap& v, const runtime::HolderReference&) {
    x = v.at("x").Text();
    builtin = v.at("builtin").Text();
    return Ok();
  });
  EXPECT_EQ(x, "2");
  EXPECT_EQ(builtin, R"({"cluster":{"name":"c"},"controlPlane":{"version":"v1.30.0"}})");
}

TEST_F(WalkTest, BuiltinMergeFailureEndsTheWalk) {
  auto req = Request({{"1", kKCT}});
  // A bare 5 is valid JSON but no object, so there is nothing to merge the item's builtin into.
  req.variables = {{"builtin", "5"}};
  req.items[0].variables = {{"builtin", "{}"}};
  auto resp = Walk(req, AppendCommand);
  EXPECT_EQ(resp.status, "Failure");
  // rfind from position 0 can match only at the start, which makes this a prefix test and leaves
  // the detail after it open.
  EXPECT_EQ(resp.message.rfind("failed to merge builtin variables: failed to unmarshal builtin variable: ", 0), 0u);
}

TEST_F(WalkTest, ItemsEncodedAsTheyAreMadeGiveTheSameAnswer) {
  int calls = 0;
  const MutateFunc fail_third = [&calls](const Context& c, api::DecodedObject& o, const VariableMap& v,
                                         const runtime::HolderReference& h) -> Status {
    // Item 2 below is skipped, so the calls fall on items 1, 3 and 4: the third one fails with two
    // answers already made.
    if (++calls % 3 == 0) return Fail("driver failed");
    return AppendCommand(c, o, v, h);
  };
  // One request serves all four walks. If a walk changed the request's own objects, the next
  // append would land at index 2 instead of 1 and the encoded answers would differ.
  const auto req = Request({{"1", kKCT}, {"2", R"({"apiVersion":"x/v1","kind":"Other"})"}, {"3", kKCT}, {"4", kKCT}});
  for (const MutateFunc& f : {MutateFunc(AppendCommand), fail_third}) {
    calls = 0;
    auto kept = Walk(req, f);
    calls = 0;
    auto streamed = Walk(req, f, true);
    EXPECT_TRUE(streamed.items.empty());
    EXPECT_EQ(streamed.status, kept.status);
    EXPECT_EQ(streamed.encoded->count(), kept.items.size());
    // Encode is given the streamed response by move, so this comes after the other checks that
    // read it.
    EXPECT_EQ(runtime::Encode(std::move(streamed)), runtime::Encode(kept));
  }
}

TEST_F(WalkTest, LinesOfALongWalkAreWrittenAsItGoes) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 5; ++i) items.emplace_back(std::to_string(i), kKCT);
  // One line with this filler stays under the limit; two, with the text around the filler, go over
  // it.
  const std::string filler(kHeldLogBytes / 2, 'f');
  std::vector<size_t> written_before;  // bytes written when each item began
  {
    const log::LineBatch batch;
    Walk(Request(items),
         [&](const Context& c, api::DecodedObject&, const VariableMap&, const runtime::HolderReference&) {
           // Taken before this item logs its own line, so entry i shows what the first i items
           // caused to be written.
           written_before.push_back(sink.size());
           c.logger.Info("item", {{"filler", filler}});
           return Ok();
         });
  }
  // The fifth line is still held when the walk returns and is written as the batch goes out of
  // scope, so the sink must stay set until after that brace.
  log::SetSinkForTesting(nullptr);
  // Held until the lines of two items pass the limit, then written together.
  ASSERT_EQ(written_before.size(), 5u);
  EXPECT_EQ(written_before[0], 0u);
  EXPECT_EQ(written_before[1], 0u);
  EXPECT_GT(written_before[2], kHeldLogBytes);
  EXPECT_EQ(written_before[3], written_before[2]);
  EXPECT_GT(written_before[4], written_before[3]);
  // Every line once, in order.
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    at = sink.find("\"item\"", at);
    ASSERT_NE(at, std::string::npos) << i;
    // Moves past the start of this match; otherwise the next search would find the same line
    // again.
    at += 1;
  }
  EXPECT_EQ(sink.find("\"item\"", at), std::string::npos);
}

}  // namespace
}  // namespace orlan::topologymutation
