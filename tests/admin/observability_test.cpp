/*
 * Tests the health probe replies and the metrics text that a scrape returns. The probe test moves
 * one local state object from start to shutdown and reads the reply after each change. The metrics
 * test works on shared counters, so it scrapes once for a baseline, raises the counts and compares
 * a second scrape with that baseline.
 */
#include "admin/observability.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "admin/metrics_exposition.hpp"
#include "server/health.hpp"
#include "server/metrics.hpp"
#include "util/counters.hpp"

namespace orlan::admin {
namespace {

using server::HookStats;
using server::OpenConnection;
using server::Outcome;
using server::Protocol;
using server::ServingState;
using server::Stats;

TEST(ProbeReply, ReadinessFollowsTheServingState) {
  ServingState state;
  // Builds a new reply on each call, so every check sees the state as it is at that moment.
  auto ready = [&state] { return ProbeReply("/readyz", state); };
  EXPECT_EQ(ProbeReply("/healthz", state)->status, 200u);
  EXPECT_EQ(ready()->status, 503u);
  // Neither condition holds yet; the missing certificate is the one reported.
  EXPECT_EQ(ready()->body, "not ready: no serving certificate loaded\n");
  state.SetCertificateHeld(true);
  EXPECT_EQ(ready()->body, "not ready: webhook server not accepting connections yet\n");
  state.SetListening(true);
  EXPECT_EQ(ready()->status, 200u);
  // Stopping outranks the other two flags, which are both still set here.
  state.SetStopping();
  EXPECT_EQ(ready()->status, 503u);
  EXPECT_EQ(ready()->body, "not ready: shutting down\n");
  // Liveness does not follow readiness: it answers 200 before the server is ready and during
  // shutdown.
  EXPECT_EQ(ProbeReply("/healthz", state)->status, 200u);
  EXPECT_FALSE(ProbeReply("/metrics", state));
  // Paths must match exactly; anything else gives no reply at all rather than an error status.
  EXPECT_FALSE(ProbeReply("/readyz/x", state));
}

// The value of the first sample line that starts with `series` (name and labels).
std::optional<double> Sample(const std::string& text, const std::string& series) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // The added space ends the series name, so a name that is only the beginning of a longer one
    // does not match. Comment lines start with # and are passed over.
    if (line.starts_with(series + " ")) return std::stod(std::string(line.substr(series.size() + 1)));
    at = end + 1;
  }
  return std::nullopt;
}

TEST(MetricsExposition, FollowsTheCountsBetweenScrapes) {
  MetricsExposition exposition;  // declares the registry kinds and catalogue names
  HookStats& hook = Stats().Hook("GeneratePatches");
  const std::string first = exposition.Scrape();
  // value() throws when the sample is missing, so these lines also require each series to be
  // present in the first scrape.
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
    // Counted as open for the lifetime of this object; the block closes before the second scrape,
    // which must show 0 again.
    OpenConnection h2(Protocol::kHttp2);
    const std::string during = exposition.Scrape();
    EXPECT_EQ(Sample(during, R"(orlan_open_connections{protocol="h2"})"), 1.0);
  }

  const std::string second = exposition.Scrape();
  // An optional is compared with a number, so a series that has vanished fails the check too.
  EXPECT_EQ(Sample(second, R"(orlan_requests_total{hook="GeneratePatches",outcome="Success"})"), ok0 + 2);
  EXPECT_EQ(Sample(second, R"(orlan_generate_patches_items_total{kind="KubeadmConfigTemplate"})"), kct0 + 1);
  EXPECT_EQ(Sample(second, R"(orlan_generate_patches_items_total{kind="other"})"), other0 + 1);
  EXPECT_EQ(second.find("SomethingFromARequest"), std::string::npos);
  EXPECT_EQ(Sample(second, R"(orlan_patch_failures_total{patch="kcpTemplate"})"), failures0 + 1);
  EXPECT_EQ(Sample(second, "orlan_tls_handshakes_total"), handshakes0 + 3);
  EXPECT_EQ(Sample(second, R"(orlan_connections_closed_total{reason="header_timeout"})"), closed0 + 1);
  EXPECT_EQ(Sample(second, R"(orlan_open_connections{protocol="h2"})"), 0.0);
  // Buckets are cumulative, so 20 s raises only +Inf. Comparing with slow0, the +Inf baseline,
  // also expects that no earlier observation was above 10 s.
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
}  // namespace orlan::admin
