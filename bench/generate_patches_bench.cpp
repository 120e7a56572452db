// In-process cost of one realistic GeneratePatches request: body parse,
// decode, walk over six templates with the whole catalogue, diff, encode.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "api/registry.hpp"
#include "api/variable_catalogue.hpp"
#include "handlers/handlers.hpp"
#include "topologymutation/variables.hpp"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves the realistic request again and again. With `new_values`, the
// variable values the thread keeps are dropped first, so that every value is
// new: the first reconcile of a cluster.
void ServeRealistic(benchmark::State& state, bool new_values) {
  (void)orlan::api::LoadVariableCatalogue();
  static const auto handlers = orlan::handlers::NewExtensionHandlers(orlan::api::Registry::Default());
  const auto serve = orlan::handlers::ServeGeneratePatches(handlers);
  const std::string body = ReadFile(std::string(ORLAN_SOURCE_DIR) + "/bench/generate_patches_request.json");
  // Patch log lines go to a string so that the terminal does not dominate.
  std::string sink;
  orlan::log::SetSinkForTesting(&sink);
  for (auto _ : state) {
    if (new_values) orlan::topologymutation::ForgetKeptValues();
    std::string resp = serve.serve(orlan::Context{}, body);
    benchmark::DoNotOptimize(resp);
    sink.clear();
  }
  orlan::log::SetSinkForTesting(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Sent again, as the topology controller does on every reconcile.
void BM_GeneratePatchesRealistic(benchmark::State& state) { ServeRealistic(state, false); }
BENCHMARK(BM_GeneratePatchesRealistic);

// Every variable value new to the thread.
void BM_GeneratePatchesRealisticNewValues(benchmark::State& state) { ServeRealistic(state, true); }
BENCHMARK(BM_GeneratePatchesRealisticNewValues);

void BM_ValidateTopology(benchmark::State& state) {
  static const auto handlers = orlan::handlers::NewExtensionHandlers(orlan::api::Registry::Default());
  const auto serve = orlan::handlers::ServeValidateTopology(handlers);
  std::string sink;
  orlan::log::SetSinkForTesting(&sink);
  for (auto _ : state) {
    benchmark::DoNotOptimize(serve.serve(orlan::Context{}, "{}"));
    sink.clear();
  }
  orlan::log::SetSinkForTesting(nullptr);
}
BENCHMARK(BM_ValidateTopology);

}  // namespace
