// In-process cost of one realistic GeneratePatches request: body parse,
// decode, walk over six templates with the whole catalogue, diff, encode.
// Nothing is kept between requests, so one cluster sent again and a fleet of
// distinct clusters sent round robin should cost the same; both are measured,
// with the heap allocations a request makes (when the allocator can count
// them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>

#include "api/registry.hpp"
#include "api/variable_catalogue.hpp"
#include "fleet.hpp"
#include "handlers/handlers.hpp"

#if defined(ORLAN_COUNT_ALLOCATIONS)
#include <gperftools/malloc_hook.h>
#endif

namespace {

const std::string& RealisticBody() {
  static const std::string body = orlan::bench::RealisticBodyText();
  return body;
}

// Heap allocations made while the hook is in place (tcmalloc calls it for
// every allocation; it is removed before the timed loop, which it would slow).
std::atomic<std::int64_t> allocations{0};
#if defined(ORLAN_COUNT_ALLOCATIONS)
void CountAllocation(const void*, size_t) { allocations.fetch_add(1, std::memory_order_relaxed); }
#endif

// Serves `bodies` round robin.
void Serve(benchmark::State& state, const std::vector<std::string>& bodies) {
  (void)orlan::api::LoadVariableCatalogue();
  static const auto handlers = orlan::handlers::NewExtensionHandlers(orlan::api::Registry::Default());
  const auto serve = orlan::handlers::ServeGeneratePatches(handlers);
  // Patch log lines go to a string so that the terminal does not dominate.
  std::string sink;
  orlan::log::SetSinkForTesting(&sink);
  sink.reserve(std::size_t{1} << 20);
  // The allocations of one round over the bodies (after one request, so that
  // the set-up of the first is not counted).
  benchmark::DoNotOptimize(serve.serve(orlan::Context{}, bodies.back()));
  sink.clear();
  const std::size_t counted = std::min<std::size_t>(bodies.size(), 100);
#if defined(ORLAN_COUNT_ALLOCATIONS)
  allocations = 0;
  MallocHook::AddNewHook(&CountAllocation);
  for (std::size_t i = 0; i < counted; ++i) {
    benchmark::DoNotOptimize(serve.serve(orlan::Context{}, bodies[i]));
    sink.clear();
  }
  MallocHook::RemoveNewHook(&CountAllocation);
  state.counters["allocs/request"] = static_cast<double>(allocations.load()) / static_cast<double>(counted);
#endif
  std::size_t next = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& body = bodies[next];
    next = next + 1 == bodies.size() ? 0 : next + 1;
    std::string resp = serve.serve(orlan::Context{}, body);
    benchmark::DoNotOptimize(resp);
    bytes += static_cast<std::int64_t>(body.size());
    sink.clear();
  }
  orlan::log::SetSinkForTesting(nullptr);
  state.SetBytesProcessed(bytes);
}

// One cluster sent again and again.
void BM_GeneratePatchesRealistic(benchmark::State& state) { Serve(state, {RealisticBody()}); }
BENCHMARK(BM_GeneratePatchesRealistic);

// 1,000 distinct clusters, round robin: no two consecutive requests alike, so
// every variable value and every item is new to the process.
void BM_GeneratePatchesRealisticNewValues(benchmark::State& state) {
  static const std::vector<std::string> fleet = orlan::bench::FleetBodies(RealisticBody());
  Serve(state, fleet);
}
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
