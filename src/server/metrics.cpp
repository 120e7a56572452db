// The atomic counters and histograms of the server, counted on the request
// path without locks; their Prometheus text is made in admin/metrics_exposition.cpp.
#include "server/metrics.hpp"

#include <algorithm>

namespace orlan::server {
namespace {

// Durations: 50 µs (a ValidateTopology takes about 40) to 10 s (the caller's
// default timeout), in nanoseconds.
std::vector<std::uint64_t> DurationBounds() {
  std::vector<std::uint64_t> out;
  for (double s : {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0,
                   2.5, 5.0, 10.0}) {
    out.push_back(static_cast<std::uint64_t>(s * 1e9));
  }
  return out;
}

// Body sizes: 256 bytes to the 64 MiB body limit, by powers of four.
std::vector<std::uint64_t> SizeBounds() {
  std::vector<std::uint64_t> out;
  for (std::uint64_t b = 256; b <= (64ull << 20); b *= 4) out.push_back(b);
  return out;
}

}  // namespace

AtomicHistogram::AtomicHistogram(std::vector<std::uint64_t> bounds, double unit)
    : bounds_(std::move(bounds)),
      unit_(unit),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

std::vector<std::uint64_t> AtomicHistogram::Counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

std::string_view OutcomeLabel(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess: return "Success";
    case Outcome::kFailure: return "Failure";
    case Outcome::kHttpError: return "HTTPError";
    case Outcome::kCount: break;
  }
  return "unknown";
}

HookStats::HookStats(std::string hook_name)
    : hook(std::move(hook_name)),
      duration(DurationBounds(), 1e-9),
      roundtrip(DurationBounds(), 1e-9),
      request_bytes(SizeBounds(), 1.0),
      response_bytes(SizeBounds(), 1.0) {}

HookStats& ServerStats::Hook(std::string_view hook) {
  std::lock_guard lock(mu_);
  for (auto& h : hooks_) {
    if (h.hook == hook) return h;
  }
  return hooks_.emplace_back(std::string(hook));
}

std::vector<const HookStats*> ServerStats::Hooks() const {
  std::lock_guard lock(mu_);
  std::vector<const HookStats*> out;
  for (const auto& h : hooks_) out.push_back(&h);
  return out;
}

ServerStats& Stats() {
  static ServerStats stats;
  return stats;
}

}  // namespace orlan::server
