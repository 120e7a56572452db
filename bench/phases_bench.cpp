// The cost of each phase of one realistic GeneratePatches request
// (bench/generate_patches_request.json), measured apart: body parse, request
// decode, variable maps and their typical reads, the walk of every template
// (patches, diff and all), the control-plane patch groups one by one, the
// diff of one template, the response encoding and the log lines.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "orlan_source_dir.h"

#include "api/registry.hpp"
#include "api/runtime.hpp"
#include "handlers/topology_mutation.hpp"
#include "helpers/variables.hpp"
#include "patches/patches.hpp"
#include "topologymutation/variables.hpp"
#include "topologymutation/walker.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orlan {
namespace {

std::string ReadBody() {
  std::ifstream in(std::string(ORLAN_SOURCE_DIR) + "/bench/generate_patches_request.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The request, parsed and decoded once for the phases that start after it.
struct Request {
  std::string body = ReadBody();
  json::value parsed = ParseJson(body).value();
  runtime::GeneratePatchesRequest req = runtime::DecodeGeneratePatchesRequest(parsed).value();
  std::string version_text = req.settings.count("version") ? req.settings.at("version") : "";
  semver::Version version = semver::Parse(std::string_view(version_text).substr(1)).value();
  std::string flavor = req.settings.count("flavor") ? req.settings.at("flavor") : "";
};

const Request& R() {
  static const Request r;
  return r;
}

// Log lines go to a string that each iteration empties, so that the terminal
// does not take part.
class LogSink {
 public:
  LogSink() { log::SetSinkForTesting(&sink_); }
  ~LogSink() { log::SetSinkForTesting(nullptr); }
  void Clear() { sink_.clear(); }

 private:
  std::string sink_;
};

topologymutation::MutateFunc Mutate() {
  return [](const Context& ctx, api::DecodedObject& object, const VariableMap& vars,
            const runtime::HolderReference& holder) {
    return handlers::MutateTemplate(ctx, R().flavor, R().version_text, R().version, object, vars, holder);
  };
}

void BM_Phase1_BodyParse(benchmark::State& state) {
  const std::string& body = R().body;
  for (auto _ : state) benchmark::DoNotOptimize(ParseJson(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Phase1_BodyParse);

void BM_Phase2_RequestDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runtime::DecodeGeneratePatchesRequest(R().parsed));
}
BENCHMARK(BM_Phase2_RequestDecode);

// The variable maps of every item and the reads most patches make of them.
void BM_Phase3_VariableDecode(benchmark::State& state) {
  const auto& req = R().req;
  for (auto _ : state) {
    const VariableMap global = topologymutation::ToMap(req.variables);
    for (const auto& item : req.items) {
      const VariableMap own = topologymutation::ToMap(item.variables);
      auto merged = topologymutation::MergeVariableMaps({&global, &own});
      benchmark::DoNotOptimize(helpers::GetIPFamily(*merged));
      benchmark::DoNotOptimize(helpers::GetSecurity(*merged));
      benchmark::DoNotOptimize(helpers::GetProxy(*merged));
      benchmark::DoNotOptimize(helpers::GetNetworkFromTemplateVariables(*merged));
      benchmark::DoNotOptimize(helpers::GetAdditionalImageRegistries(*merged));
      benchmark::DoNotOptimize(helpers::GetDOVANDataImageRepositoryHost(*merged, false));
    }
  }
}
BENCHMARK(BM_Phase3_VariableDecode);

// Everything between the decoded request and the response record.
void BM_Phase4_Walk(benchmark::State& state) {
  static const api::Decoder decoder(api::Registry::Default());
  const auto mutate = Mutate();
  LogSink sink;
  for (auto _ : state) {
    runtime::GeneratePatchesResponse resp;
    topologymutation::WalkTemplates(Context{}, decoder, R().req, resp, mutate);
    benchmark::DoNotOptimize(resp);
    sink.Clear();
  }
}
BENCHMARK(BM_Phase4_Walk);

// One control-plane patch group at a time on a fresh copy of the control-plane
// template (the copy is part of each figure; BM_Phase5_TemplateCopy gives it alone).
void BM_Phase5_KcpGroup(benchmark::State& state, std::size_t index) {
  const auto& req = R().req;
  const auto& item = req.items.front();
  const auto& group = patches::KcpPatchTable(R().flavor).at(index);
  const VariableMap global = topologymutation::ToMap(req.variables);
  const VariableMap own = topologymutation::ToMap(item.variables);
  const VariableMap vars = topologymutation::MergeVariableMaps({&global, &own}).value();
  LogSink sink;
  for (auto _ : state) {
    json::value copy = *item.object;
    api::KubeadmControlPlaneTemplate tpl(copy.as_object());
    benchmark::DoNotOptimize(
        patches::ApplyGroups({group}, Context{}, R().flavor, R().version, tpl, vars, item.holderReference));
    sink.Clear();
  }
}

void BM_Phase5_TemplateCopy(benchmark::State& state) {
  const auto& item = R().req.items.front();
  for (auto _ : state) {
    json::value copy = *item.object;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Phase5_TemplateCopy);

// The control-plane template before and after its patches.
struct PatchedPair {
  json::value before;
  json::value after;
};

const PatchedPair& ControlPlanePair() {
  static const PatchedPair pair = [] {
    LogSink sink;
    const auto& item = R().req.items.front();
    PatchedPair p{*item.object, *item.object};
    const VariableMap global = topologymutation::ToMap(R().req.variables);
    const VariableMap own = topologymutation::ToMap(item.variables);
    const VariableMap vars = topologymutation::MergeVariableMaps({&global, &own}).value();
    api::KubeadmControlPlaneTemplate tpl(p.after.as_object());
    (void)patches::ApplyAllKCPPatches(Context{}, R().flavor, R().version, tpl, vars, item.holderReference);
    return p;
  }();
  return pair;
}

void BM_Phase6_DiffControlPlane(benchmark::State& state) {
  const auto& pair = ControlPlanePair();
  for (auto _ : state) benchmark::DoNotOptimize(topologymutation::CreateJSONPatch(pair.before, pair.after));
}
BENCHMARK(BM_Phase6_DiffControlPlane);

void BM_Phase7_Encode(benchmark::State& state) {
  static const runtime::GeneratePatchesResponse walked = [] {
    LogSink sink;
    runtime::GeneratePatchesResponse resp;
    topologymutation::WalkTemplates(Context{}, api::Decoder(api::Registry::Default()), R().req, resp, Mutate());
    return resp;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::Encode(walked));
}
BENCHMARK(BM_Phase7_Encode);

// 195 lines shaped like a request's lines at the default verbosity: a message
// and the template and holder values of the item.
void BM_Phase8_Logging(benchmark::State& state) {
  LogSink sink;
  const log::Logger logger =
      log::Logger().WithValues({{"template", "controlplane.cluster.x-k8s.io/v1beta1/KubeadmControlPlaneTemplate"},
                                {"holder", "cluster.x-k8s.io/v1beta1/Cluster/orlan-clusters/prod"}});
  for (auto _ : state) {
    log::LineBatch batch;
    for (int i = 0; i < 195; ++i) logger.Info("Patching the control-plane template: setting an argument", {{"n", i}});
    sink.Clear();
  }
}
BENCHMARK(BM_Phase8_Logging);

// Registers one benchmark per control-plane patch group, named after it.
const int kRegistered = [] {
  const auto& groups = patches::KcpPatchTable(patches::kFlavorOrlan);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    benchmark::RegisterBenchmark(("BM_Phase5_KcpGroup/" + groups[i].Name).c_str(), BM_Phase5_KcpGroup, i);
  }
  return 0;
}();

}  // namespace
}  // namespace orlan
