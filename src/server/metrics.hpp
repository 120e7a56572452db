// The server's own counts (requests by hook and outcome, durations, body
// sizes, TLS handshakes, certificate reloads, open connections). Counting is
// relaxed atomic adds on objects created once at start-up; their Prometheus
// text is made at scrape time by admin/metrics_exposition, so prometheus-cpp's
// headers and locks stay out of the request path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orlan::server {

// A histogram over whole units (nanoseconds, bytes) with fixed upper bounds.
class AtomicHistogram {
 public:
  // `bounds`: ascending upper bounds in units; `unit` converts a unit to the
  // exposed base unit (1e-9 for nanoseconds to seconds, 1 for bytes).
  AtomicHistogram(std::vector<std::uint64_t> bounds, double unit);

  void Observe(std::uint64_t value) {
    std::size_t i = 0;
    while (i < bounds_.size() && value > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
  }

  const std::vector<std::uint64_t>& bounds() const { return bounds_; }
  double unit() const { return unit_; }
  // Observations per bucket (not cumulative), the last one above every bound.
  std::vector<std::uint64_t> Counts() const;
  std::uint64_t Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::uint64_t> bounds_;
  double unit_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<std::uint64_t> sum_{0};
};

// What a hook's answer said.
enum class Outcome : unsigned {
  kSuccess,    // the response record's status is "Success"
  kFailure,    // the response record's status is "Failure"
  kHttpError,  // not answered with a response record (HTTP status other than 200)
  kCount
};
std::string_view OutcomeLabel(Outcome outcome);

// The counts of one hook (or of requests for paths without a handler).
struct HookStats {
  explicit HookStats(std::string hook_name);

  void CountOutcome(Outcome o) { outcomes[static_cast<std::size_t>(o)].fetch_add(1, std::memory_order_relaxed); }
  template <class Duration>
  void ObserveRoundTrip(Duration d) {
    roundtrip.Observe(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
  }

  const std::string hook;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Outcome::kCount)> outcomes{};
  std::atomic<std::int64_t> in_flight{0};
  AtomicHistogram duration;        // nanoseconds of the handler
  // Nanoseconds the caller sees: from the first byte of the request read to
  // the last byte of the answer written.
  AtomicHistogram roundtrip;
  AtomicHistogram request_bytes;   // request body
  AtomicHistogram response_bytes;  // response body
};

enum class Protocol : unsigned { kHttp1, kHttp2, kCount };

// The process's server counts.
class ServerStats {
 public:
  // The counts of a hook, created on first use; the reference stays valid.
  // Takes a lock: call at start-up (handler registration), keep the reference.
  HookStats& Hook(std::string_view hook);
  // Every hook created so far, in creation order.
  std::vector<const HookStats*> Hooks() const;
  // Requests for paths that no handler serves.
  HookStats& Unrouted() { return unrouted_; }
  const HookStats& Unrouted() const { return unrouted_; }

  std::atomic<std::uint64_t> tls_handshakes{0};
  std::atomic<std::uint64_t> tls_handshake_failures{0};
  std::atomic<std::uint64_t> certificate_reloads{0};
  std::atomic<std::uint64_t> certificate_reload_failures{0};
  // Of the serving certificate held (0 before the first load): its notAfter
  // and the time it was loaded, in seconds since the epoch.
  std::atomic<double> certificate_not_after{0};
  std::atomic<double> certificate_loaded_at{0};
  std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Protocol::kCount)> open_connections{};
  // By the server's reason for closing, indexed like the Closed enumeration.
  static constexpr std::size_t kMaxClosedReasons = 16;
  std::array<std::atomic<std::uint64_t>, kMaxClosedReasons> closed{};

 private:
  mutable std::mutex mu_;
  std::deque<HookStats> hooks_;  // stable addresses
  HookStats unrouted_{"unknown"};
};

// The one instance of the process.
ServerStats& Stats();

// Counts a connection of a protocol as open for its lifetime.
class OpenConnection {
 public:
  explicit OpenConnection(Protocol p) : p_(p) { Slot().fetch_add(1, std::memory_order_relaxed); }
  ~OpenConnection() { Slot().fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::atomic<std::int64_t>& Slot() { return Stats().open_connections[static_cast<std::size_t>(p_)]; }
  Protocol p_;
};

}  // namespace orlan::server
