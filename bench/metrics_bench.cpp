// What counting costs one request: the server's path with and without its
// counts (same trivial handler, so the difference is the counting), and the
// counting alone on one and on two threads (no lock, so no contention beyond
// shared cache lines). Compare with BM_GeneratePatchesRealistic, the handling
// of one realistic request.
#include <benchmark/benchmark.h>

#include "admin/metrics_exposition.hpp"
#include "server/metrics.hpp"
#include "server/routes.hpp"
#include "util/counters.hpp"

namespace {

using orlan::server::Route;

const Route& CountedRoute() {
  static const orlan::server::Routes routes = [] {
    orlan::server::Routes r;
    orlan::runtime::HookServe serve;
    serve.hook = "GeneratePatches";
    serve.serve = [](const orlan::Context&, std::string_view) {
      return std::string(
          R"({"apiVersion":"hooks.runtime.cluster.x-k8s.io/v1alpha1","kind":"GeneratePatchesResponse","status":"Success"})");
    };
    serve.failure = [](std::string_view) { return std::string(); };
    (void)r.Add({"GeneratePatches", "generate-patches", serve});
    return r;
  }();
  return *routes.InOrder().front();
}

const std::string& Body() {
  static const std::string body(15000, 'x');
  return body;
}

void BM_ServeRequestCounted(benchmark::State& state) {
  const Route& route = CountedRoute();
  for (auto _ : state) benchmark::DoNotOptimize(orlan::server::ServeRequest(route, orlan::Context{}, Body()));
}
BENCHMARK(BM_ServeRequestCounted);

void BM_ServeRequestUncounted(benchmark::State& state) {
  Route route = CountedRoute();
  route.stats = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(orlan::server::ServeRequest(route, orlan::Context{}, Body()));
}
BENCHMARK(BM_ServeRequestUncounted);

// Everything one realistic GeneratePatches request counts, without the
// handler: outcome, duration, sizes, in flight, six templates, a handshake
// and a connection.
void BM_CountOneRequest(benchmark::State& state) {
  static const orlan::admin::MetricsExposition exposition;  // declares the label sets
  orlan::server::HookStats& hook = *CountedRoute().stats;
  auto& stats = orlan::server::Stats();
  static constexpr const char* kKinds[] = {"NorvaneClusterTemplate", "KubeadmControlPlaneTemplate",
                                           "NorvaneMachineTemplate", "NorvaneMachineTemplate",
                                           "KubeadmConfigTemplate",  "KubeadmConfigTemplate"};
  for (auto _ : state) {
    orlan::server::OpenConnection connection(orlan::server::Protocol::kHttp2);
    stats.tls_handshakes.fetch_add(1, std::memory_order_relaxed);
    hook.in_flight.fetch_add(1, std::memory_order_relaxed);
    for (const char* kind : kKinds) orlan::counters::TemplateItems().Add(kind);
    hook.in_flight.fetch_sub(1, std::memory_order_relaxed);
    hook.duration.Observe(3'000'000);
    hook.request_bytes.Observe(15000);
    hook.response_bytes.Observe(9000);
    hook.CountOutcome(orlan::server::Outcome::kSuccess);
  }
}
BENCHMARK(BM_CountOneRequest)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
