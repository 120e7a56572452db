#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "server/observability.hpp"
#include "server/routes.hpp"
#include "util/counters.hpp"

namespace orlan::server {
namespace {

TEST(AtomicHistogram, ValueAtABoundCountsInThatBucket) {
  AtomicHistogram h({10, 100}, 1.0);
  for (std::uint64_t v : {0, 10, 11, 100, 101, 5000}) h.Observe(v);
  EXPECT_EQ(h.Counts(), (std::vector<std::uint64_t>{2, 2, 2}));
  EXPECT_EQ(h.Sum(), 0u + 10 + 11 + 100 + 101 + 5000);
}

TEST(ClassifyReply, ReadsTheStatusMemberOfTheRecord) {
  const std::string prefix =
      R"({"apiVersion":"hooks.runtime.cluster.x-k8s.io/v1alpha1","kind":"GeneratePatchesResponse",)";
  const std::pair<Reply, Outcome> cases[] = {
      {Reply{200, "application/json", prefix + R"("status":"Success","items":[]})"}, Outcome::kSuccess},
      {Reply{200, "application/json", prefix + R"("status":"Failure","message":"x"})"}, Outcome::kFailure},
      // A later "status" inside the message or items does not count.
      {Reply{200, "application/json", prefix + R"("status":"Failure","message":"\"status\":\"Success\""})"},
       Outcome::kFailure},
      {Reply{200, "application/json", prefix + R"("status":"SuccessNot"})"}, Outcome::kFailure},
      {Reply{200, "application/json", "{}"}, Outcome::kFailure},
      {Reply{500, "text/plain", "unable to marshal response"}, Outcome::kHttpError},
      {Reply{404, "text/plain", "404 page not found\n"}, Outcome::kHttpError},
  };
  for (const auto& [reply, want] : cases) {
    EXPECT_EQ(ClassifyReply(reply), want) << reply.body;
  }
}

runtime::HookServe Answering(std::string hook, std::string status, bool throws = false) {
  runtime::HookServe s;
  s.hook = hook;
  s.serve = [status, throws](const Context&, std::string_view) -> std::string {
    if (throws) throw std::runtime_error("boom");
    return R"({"apiVersion":"a/v1","kind":"K","status":")" + status + R"("})";
  };
  s.failure = [](std::string_view) { return std::string(R"({"apiVersion":"a/v1","kind":"K","status":"Failure"})"); };
  return s;
}

std::uint64_t Outcomes(const HookStats& h, Outcome o) { return h.outcomes[static_cast<std::size_t>(o)].load(); }

std::uint64_t Total(const AtomicHistogram& h) {
  std::uint64_t n = 0;
  for (auto c : h.Counts()) n += c;
  return n;
}

// The hook's counts are process-wide: the test reads differences.
TEST(ServeRequest, CountsOutcomeDurationAndSizesUnderTheHook) {
  Routes routes;
  ASSERT_TRUE(routes.Add({"ValidateTopology", "ok", Answering("ValidateTopology", "Success")}));
  ASSERT_TRUE(routes.Add({"ValidateTopology", "failing", Answering("ValidateTopology", "Failure")}));
  ASSERT_TRUE(routes.Add({"ValidateTopology", "throwing", Answering("ValidateTopology", "", true)}));
  HookStats& stats = Stats().Hook("ValidateTopology");
  const auto ok0 = Outcomes(stats, Outcome::kSuccess);
  const auto fail0 = Outcomes(stats, Outcome::kFailure);
  const auto durations0 = Total(stats.duration);
  const auto in0 = stats.request_bytes.Sum();

  const Context ctx;
  auto path = [](const char* name) {
    return HandlerPath(runtime::kGroup, runtime::kVersion, "ValidateTopology", name);
  };
  ServeRequest(*routes.Find(path("ok")), ctx, "12345");
  ServeRequest(*routes.Find(path("failing")), ctx, "{}");
  ServeRequest(*routes.Find(path("throwing")), ctx, "{}");
  ServeReadError(*routes.Find(path("ok")), "http: request body too large");

  EXPECT_EQ(Outcomes(stats, Outcome::kSuccess) - ok0, 1u);
  EXPECT_EQ(Outcomes(stats, Outcome::kFailure) - fail0, 3u);  // the answer, the exception, the unread body
  EXPECT_EQ(Total(stats.duration) - durations0, 3u);          // handlers that ran
  EXPECT_EQ(stats.request_bytes.Sum() - in0, 5u + 2 + 2);
  EXPECT_EQ(stats.in_flight.load(), 0);
}

TEST(NotFound, CountsUnderTheUnroutedHook) {
  const auto before = Outcomes(Stats().Unrouted(), Outcome::kHttpError);
  EXPECT_EQ(NotFound().status, 404u);
  EXPECT_EQ(Outcomes(Stats().Unrouted(), Outcome::kHttpError) - before, 1u);
}

TEST(ProbeReply, ReadinessFollowsTheServingState) {
  ServingState state;
  auto ready = [&state] { return ProbeReply("/readyz", state); };
  EXPECT_EQ(ProbeReply("/healthz", state)->status, 200u);
  EXPECT_EQ(ready()->status, 503u);
  EXPECT_EQ(ready()->body, "not ready: no serving certificate loaded\n");
  state.SetCertificateHeld(true);
  EXPECT_EQ(ready()->body, "not ready: webhook server not accepting connections yet\n");
  state.SetListening(true);
  EXPECT_EQ(ready()->status, 200u);
  state.SetStopping();
  EXPECT_EQ(ready()->status, 503u);
  EXPECT_EQ(ready()->body, "not ready: shutting down\n");
  EXPECT_EQ(ProbeReply("/healthz", state)->status, 200u);
  EXPECT_FALSE(ProbeReply("/metrics", state));
  EXPECT_FALSE(ProbeReply("/readyz/x", state));
}

// The value of the first sample line that starts with `series` (name and labels).
std::optional<double> Sample(const std::string& text, const std::string& series) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(series + " ")) return std::stod(std::string(line.substr(series.size() + 1)));
    at = end + 1;
  }
  return std::nullopt;
}

TEST(MetricsExposition, FollowsTheCountsBetweenScrapes) {
  MetricsExposition exposition;  // declares the registry kinds and catalogue names
  HookStats& hook = Stats().Hook("GeneratePatches");
  const std::string first = exposition.Scrape();
  const double ok0 = Sample(first, R"(orlan_requests_total{hook="GeneratePatches",outcome="Success"})").value();
  const double kct0 = Sample(first, R"(orlan_generate_patches_items_total{kind="KubeadmConfigTemplate"})").value();
  const double other0 = Sample(first, R"(orlan_generate_patches_items_total{kind="other"})").value();
  const double failures0 = Sample(first, R"(orlan_patch_failures_total{patch="kcpTemplate"})").value();
  const double handshakes0 = Sample(first, "orlan_tls_handshakes_total").value();
  const double closed0 = Sample(first, R"(orlan_connections_closed_total{reason="header_timeout"})").value();
  const double slow0 =
      Sample(first, R"(orlan_request_duration_seconds_bucket{hook="GeneratePatches",le="+Inf"})").value();

  hook.CountOutcome(Outcome::kSuccess);
  hook.CountOutcome(Outcome::kSuccess);
  hook.duration.Observe(20'000'000'000);  // 20 s: above every bound
  counters::TemplateItems().Add("KubeadmConfigTemplate");
  counters::TemplateItems().Add("SomethingFromARequest");  // never a label of its own
  counters::PatchFailures().Add("kcpTemplate");
  Stats().tls_handshakes.fetch_add(3);
  Stats().closed[1].fetch_add(1);  // header_timeout
  {
    OpenConnection h2(Protocol::kHttp2);
    const std::string during = exposition.Scrape();
    EXPECT_EQ(Sample(during, R"(orlan_open_connections{protocol="h2"})"), 1.0);
  }

  const std::string second = exposition.Scrape();
  EXPECT_EQ(Sample(second, R"(orlan_requests_total{hook="GeneratePatches",outcome="Success"})"), ok0 + 2);
  EXPECT_EQ(Sample(second, R"(orlan_generate_patches_items_total{kind="KubeadmConfigTemplate"})"), kct0 + 1);
  EXPECT_EQ(Sample(second, R"(orlan_generate_patches_items_total{kind="other"})"), other0 + 1);
  EXPECT_EQ(second.find("SomethingFromARequest"), std::string::npos);
  EXPECT_EQ(Sample(second, R"(orlan_patch_failures_total{patch="kcpTemplate"})"), failures0 + 1);
  EXPECT_EQ(Sample(second, "orlan_tls_handshakes_total"), handshakes0 + 3);
  EXPECT_EQ(Sample(second, R"(orlan_connections_closed_total{reason="header_timeout"})"), closed0 + 1);
  EXPECT_EQ(Sample(second, R"(orlan_open_connections{protocol="h2"})"), 0.0);
  EXPECT_EQ(Sample(second, R"(orlan_request_duration_seconds_bucket{hook="GeneratePatches",le="10"})"), slow0);
  EXPECT_EQ(Sample(second, R"(orlan_request_duration_seconds_bucket{hook="GeneratePatches",le="+Inf"})"), slow0 + 1);
  // A short process may not have used a clock tick of CPU yet.
  EXPECT_GE(Sample(second, "process_cpu_seconds_total").value_or(-1), 0.0);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds"}) {
    EXPECT_GT(Sample(second, name).value_or(0), 0.0) << name;
  }
  EXPECT_NE(second.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
  EXPECT_NE(second.find("# TYPE orlan_request_duration_seconds histogram"), std::string::npos);
}

}  // namespace
}  // namespace orlan::server
