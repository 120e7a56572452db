#include <gtest/gtest.h>

#include <regex>

#include "api/registry.hpp"
#include "topologymutation/variables.hpp"
#include "topologymutation/walker.hpp"
#include "util/log.hpp"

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

  runtime::GeneratePatchesResponse Walk(const runtime::GeneratePatchesRequest& req, const MutateFunc& f,
                                        bool encode_items = false) {
    runtime::GeneratePatchesResponse resp;
    if (encode_items) resp.encoded.emplace();
    WalkTemplates(Context{}, decoder_, req, resp, f);
    return resp;
  }

  static Status AppendCommand(const Context&, api::DecodedObject& o, const VariableMap&,
                              const runtime::HolderReference&) {
    if (o.kind != api::TemplateKind::kKubeadmConfigTemplateV1Beta1) return Ok();
    auto& spec = o.object.at("spec").at("template").at("spec").as_object();
    spec["preKubeadmCommands"].as_array().emplace_back("b");
    return Ok();
  }

  api::Decoder decoder_{api::Registry::Default()};
  std::vector<std::unique_ptr<json::value>> objects_;
};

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

TEST_F(WalkTest, ItemsEncodedAsTheyAreMadeGiveTheSameAnswer) {
  int calls = 0;
  const MutateFunc fail_third = [&calls](const Context& c, api::DecodedObject& o, const VariableMap& v,
                                         const runtime::HolderReference& h) -> Status {
    if (++calls % 3 == 0) return Fail("driver failed");
    return AppendCommand(c, o, v, h);
  };
  const auto req = Request({{"1", kKCT}, {"2", R"({"apiVersion":"x/v1","kind":"Other"})"}, {"3", kKCT}, {"4", kKCT}});
  for (const MutateFunc& f : {MutateFunc(AppendCommand), fail_third}) {
    calls = 0;
    auto kept = Walk(req, f);
    calls = 0;
    auto streamed = Walk(req, f, true);
    EXPECT_TRUE(streamed.items.empty());
    EXPECT_EQ(streamed.status, kept.status);
    EXPECT_EQ(streamed.encoded->count(), kept.items.size());
    EXPECT_EQ(runtime::Encode(std::move(streamed)), runtime::Encode(kept));
  }
}

TEST_F(WalkTest, LinesOfALongWalkAreWrittenAsItGoes) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 5; ++i) items.emplace_back(std::to_string(i), kKCT);
  const std::string filler(kHeldLogBytes / 2, 'f');
  std::vector<size_t> written_before;  // bytes written when each item began
  {
    const log::LineBatch batch;
    Walk(Request(items),
         [&](const Context& c, api::DecodedObject&, const VariableMap&, const runtime::HolderReference&) {
           written_before.push_back(sink.size());
           c.logger.Info("item", {{"filler", filler}});
           return Ok();
         });
  }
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
    at += 1;
  }
  EXPECT_EQ(sink.find("\"item\"", at), std::string::npos);
}

// What a walk with a reuse key answered and logged, the times taken out of
// the lines, and how many times the mutation ran.
struct Reused {
  std::string answer;
  std::string lines;
  int calls = 0;
};

class ReuseTest : public WalkTest {
 protected:
  void SetUp() override { ForgetKeptValues(); }
  void TearDown() override {
    log::SetSinkForTesting(nullptr);
    log::Configure({});
  }

  // Appends a command, logging the template's name and a line of each severity.
  Reused Run(const runtime::GeneratePatchesRequest& req, std::string_view key, bool batch = true,
             const log::Logger& logger = {}, bool fail = false) {
    Reused out;
    std::string sink;
    log::SetSinkForTesting(&sink);
    const MutateFunc f = [&](const Context& c, api::DecodedObject& o, const VariableMap& v,
                             const runtime::HolderReference& h) -> Status {
      ++out.calls;
      c.logger.Info("mutating", {{"name", o.object.at("metadata").at("name").as_string()}});
      c.logger.ErrorText("an error line");
      if (fail) return Fail("driver failed");
      return AppendCommand(c, o, v, h);
    };
    runtime::GeneratePatchesResponse resp;
    resp.encoded.emplace();
    {
      std::optional<log::LineBatch> lines;
      if (batch) lines.emplace();
      WalkTemplates(Context{logger}, decoder_, req, resp, f, key);
    }
    log::SetSinkForTesting(nullptr);
    out.answer = runtime::Encode(std::move(resp));
    static const std::regex header(R"(([IE])\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ )");
    out.lines = std::regex_replace(sink, header, "$1 ");
    return out;
  }
};

// Many items of one request share their variables and holder: each is found
// again as itself.
TEST_F(ReuseTest, ItemsSharingVariablesAndHolderAreEachFoundAgain) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 40; ++i) {
    items.emplace_back(std::to_string(i),
                       R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate",)"
                       R"("metadata":{"name":"t)" +
                           std::to_string(i) + R"("},"spec":{"template":{"spec":{"preKubeadmCommands":[]}}}})");
  }
  const Reused first = Run(Request(items), "k");
  EXPECT_EQ(first.calls, 40);
  const Reused again = Run(Request(items), "k");
  EXPECT_EQ(again.calls, 0);
  EXPECT_EQ(again.answer, first.answer);
  EXPECT_EQ(again.lines, first.lines);
}

TEST_F(ReuseTest, ItemsSentAgainAreGivenAgainWithTheirLines) {
  auto named = [](std::string name) {
    return R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate","metadata":{"name":")" +
           name + R"("},"spec":{"template":{"spec":{"preKubeadmCommands":[]}}}})";
  };
  const std::string other = named("w2");
  auto request = [&](std::string first = kKCT) {
    auto req = Request({{"1", first}, {"2", other}, {"3", R"({"apiVersion":"x/v1","kind":"Other"})"}});
    req.variables = {{"x", "1"}, {"builtin", R"({"cluster":{"name":"c"}})"}};
    req.items[1].variables = {{"builtin", R"({"controlPlane":{"version":"v1.30.0"}})"}};
    return req;
  };
  const Reused first = Run(request(), "k");
  EXPECT_EQ(first.calls, 2);
  EXPECT_NE(first.lines.find(R"(I walker_test.cpp:)"), std::string::npos);
  EXPECT_NE(first.lines.find(R"(name="w2")"), std::string::npos);
  EXPECT_NE(first.lines.find(R"(E walker_test.cpp:)"), std::string::npos);

  // The same items, parsed anew: given again, with the same answer and lines.
  const Reused again = Run(request(), "k");
  EXPECT_EQ(again.calls, 0);
  EXPECT_EQ(again.answer, first.answer);
  EXPECT_EQ(again.lines, first.lines);

  // Anything that makes an item another one makes it afresh, alone.
  auto member_order = request(R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate",)"
                              R"("spec":{"template":{"spec":{"preKubeadmCommands":["a"],"unknownMember":{"x":[]}}}},)"
                              R"("metadata":{"name":"w"}})");
  EXPECT_EQ(Run(member_order, "k").calls, 1) << "member order";
  auto holder = request();
  holder.items[0].holderReference.name = "md-1";
  EXPECT_EQ(Run(holder, "k").calls, 1) << "holder";
  auto item_variable = request();
  item_variable.items[0].variables = {{"x", "2"}};
  EXPECT_EQ(Run(item_variable, "k").calls, 1) << "item variable";
  auto request_variable = request();
  request_variable.variables[0].value = "3";
  EXPECT_EQ(Run(request_variable, "k").calls, 2) << "request variable";
  EXPECT_EQ(Run(request(), "k2").calls, 2) << "reuse key";
  EXPECT_EQ(Run(request(), "k", true, log::Logger{}.WithValues({{"request", "r"}})).calls, 2) << "logger";
  log::Configure({.verbosity = 5});
  const Reused verbose = Run(request(), "k");
  EXPECT_EQ(verbose.calls, 2) << "log set-up";
  EXPECT_NE(verbose.lines.find("Generating patch for template"), std::string::npos);
  EXPECT_EQ(Run(request(), "k").lines, verbose.lines);
  log::Configure({});
  EXPECT_EQ(Run(request(), "k").calls, 2) << "log set-up back";

  // Nothing is given again without a key, and what gave no lines to keep or
  // failed is not kept.
  EXPECT_EQ(Run(request(), "").calls, 2);
  EXPECT_EQ(Run(request(), "k").calls, 0);
  const auto lone = request(named("lone"));
  EXPECT_EQ(Run(lone, "k", false).calls, 1);
  EXPECT_EQ(Run(lone, "k", false).calls, 1);
  const auto failing = request(named("failing"));
  const Reused failed = Run(failing, "k", true, {}, true);
  EXPECT_EQ(failed.calls, 1);
  EXPECT_NE(failed.answer.find("driver failed"), std::string::npos);
  EXPECT_EQ(Run(failing, "k", true, {}, true).calls, 1);
}

}  // namespace
}  // namespace orlan::topologymutation
