/*
 * Checks how served requests are counted: how a histogram sorts values into buckets, how a reply
 * is classed as an outcome, and what serving adds to the stats of a hook. The serving test
 * registers fake handlers as routes, sends requests through ServeRequest and ServeReadError and
 * reads the counters back through Stats(). The counters outlive a single test, so the tests that
 * touch them take their values first and compare differences.
 */
#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "server/routes.hpp"
#include "util/counters.hpp"

namespace orlan::server {
namespace {

TEST(AtomicHistogram, ValueAtABoundCountsInThatBucket) {
  AtomicHistogram h({10, 100}, 1.0);
  for (std::uint64_t v : {0, 10, 11, 100, 101, 5000}) h.Observe(v);
  // The bounds 10 and 100 make three buckets: 0 and 10 fall in the first, 11 and 100 in the
  // second, 101 and 5000 in the last, which has no upper bound.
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
  // The captures are copies, because the lambda runs long after the parameters of Answering are
  // gone.
  s.serve = [status, throws](const Context&, std::string_view) -> std::string {
    if (throws) throw std::runtime_error("boom");
    return R"({"apiVersion":"a/v1","kind":"K","status":")" + status + R"("})";
  };
  // The message is ignored and the status is a fixed Failure, so an exception and an unread body
  // both count as kFailure.
  s.failure = [](std::string_view) { return std::string(R"({"apiVersion":"a/v1","kind":"K","status":"Failure"})"); };
  return s;
}

std::uint64_t Outcomes(const HookStats& h, Outcome o) { return h.outcomes[static_cast<std::size_t>(o)].load(); }

// The number of observations, whichever buckets they fell in; a test can check this for durations,
// whose values vary from run to run.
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
  // The body was never read, so the handler does not run: this adds a failure, but no duration and
  // no request bytes.
  ServeReadError(*routes.Find(path("ok")), "http: request body too large");

  EXPECT_EQ(Outcomes(stats, Outcome::kSuccess) - ok0, 1u);
  EXPECT_EQ(Outcomes(stats, Outcome::kFailure) - fail0, 3u);  // the answer, the exception, the unread body
  EXPECT_EQ(Total(stats.duration) - durations0, 3u);          // handlers that ran
  // "12345" gives 5 bytes and the two "{}" bodies 2 each.
  EXPECT_EQ(stats.request_bytes.Sum() - in0, 5u + 2 + 2);
  // Back at zero even though one handler left by an exception.
  EXPECT_EQ(stats.in_flight.load(), 0);
}

TEST(NotFound, CountsUnderTheUnroutedHook) {
  const auto before = Outcomes(Stats().Unrouted(), Outcome::kHttpError);
  EXPECT_EQ(NotFound().status, 404u);
  EXPECT_EQ(Outcomes(Stats().Unrouted(), Outcome::kHttpError) - before, 1u);
}

}  // namespace
}  // namespace orlan::server
