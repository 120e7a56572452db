// The Prometheus text of the counters: prometheus-cpp's registry and text
// serializer, filled from the atomic counters when /metrics is read.
#include "admin/metrics_exposition.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <fstream>
#include <map>
#include <sstream>

#include "api/registry.hpp"
#include "patches/patches.hpp"
#include "server/connection.hpp"
#include "server/metrics.hpp"
#include "util/counters.hpp"
#include "util/version.hpp"

namespace orlan::admin {
namespace {

// The transport's counters, which this page reads.
using server::AtomicHistogram;
using server::Closed;
using server::ClosedLabel;
using server::HookStats;
using server::Outcome;
using server::OutcomeLabel;
using server::Protocol;
using server::ServerStats;
using server::Stats;

// Bucket bounds go through the same unit factor as the sum in HistogramMirror::Sync, so both are
// in one unit: with a unit of 0.001, a bound of 250 becomes 0.25.
std::vector<double> Scaled(const AtomicHistogram& h) {
  std::vector<double> out;
  for (std::uint64_t b : h.bounds()) out.push_back(static_cast<double>(b) * h.unit());
  return out;
}

}  // namespace

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// A prometheus counter that follows one of our atomic counts.
struct CounterMirror {
  // Stays null for an outcome that Mirror leaves out. Sync does not test it, so SyncHook does
  // before calling.
  prometheus::Counter* counter = nullptr;
  std::uint64_t last = 0;
  // A prometheus counter can only be incremented, so the cumulative count is turned into a step:
  // with last at 5 and now at 8, 3 is added. A lower count adds nothing and becomes the new base.
  void Sync(std::uint64_t now) {
    if (now > last) counter->Increment(static_cast<double>(now - last));
    last = now;
  }
};

// A prometheus histogram that follows one of ours.
struct HistogramMirror {
  prometheus::Histogram* histogram = nullptr;
  // Bucket counts at the previous Sync; empty until the first one.
  std::vector<std::uint64_t> last;
  std::uint64_t last_sum = 0;
  // ObserveMultiple wants the increase of each bucket and of the sum, not totals, so both are
  // taken against the previous scrape. The counts need one entry per bucket, including the one
  // above the last bound.
  void Sync(const AtomicHistogram& from) {
    const std::vector<std::uint64_t> now = from.Counts();
    // Starting from zeros makes the first step carry everything observed before the first scrape.
    if (last.empty()) last.assign(now.size(), 0);
    std::vector<double> delta(now.size());
    bool changed = false;
    for (std::size_t i = 0; i < now.size(); ++i) {
      // The subtraction is unsigned: a bucket count must not go down between two scrapes, or the
      // step wraps to a huge number.
      delta[i] = static_cast<double>(now[i] - last[i]);
      changed = changed || now[i] != last[i];
    }
    const std::uint64_t sum = from.Sum();
    if (changed) histogram->ObserveMultiple(delta, static_cast<double>(sum - last_sum) * from.unit());
    last = now;
    last_sum = sum;
  }
};

// The prometheus side of one HookStats. For the unrouted one only the kHttpError outcome is filled
// in; in_flight and the four histograms stay null.
struct HookMirror {
  std::array<CounterMirror, static_cast<std::size_t>(Outcome::kCount)> outcomes;
  prometheus::Gauge* in_flight = nullptr;
  HistogramMirror duration, roundtrip, request_bytes, response_bytes;
};

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which the callers turn into 0.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// User plus system CPU seconds of the process.
double CpuSeconds() {
  const std::string stat = ReadSmallFile("/proc/self/stat");
  // The command name (field 2) is in parentheses and may hold spaces.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  fields >> utime >> stime;
  const long ticks = sysconf(_SC_CLK_TCK);
  // Ticks become seconds: 250 user and 50 system ticks at 100 per second give 3.0.
  return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : 0;
}

// The second number in statm is the resident size in pages, so it is multiplied by the page size:
// 2000 pages of 4096 bytes give 8192000. An unreadable file gives 0.
double ResidentBytes() {
  std::istringstream statm(ReadSmallFile("/proc/self/statm"));
  unsigned long long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Counts the entries of the process's descriptor directory, leaving out "." and "..". With 0, 1
// and 2 open, opendir adds a fourth, which is taken off again to give 3. A result of 0 can also
// mean that the directory could not be opened.
double OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory being read
}

// Start of the process in seconds since the epoch: its start in clock ticks
// after boot (/proc/self/stat, field 22) plus the boot time (/proc/stat).
double StartTimeSeconds() {
  const std::string stat = ReadSmallFile("/proc/self/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Drops the nineteen fields 3 to 21, so that the next read gives field 22.
  for (int i = 3; i <= 21 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  fields >> start_ticks;
  std::istringstream boot(ReadSmallFile("/proc/stat"));
  std::string line;
  // Remains 0 when /proc/stat has no btime line; the function then returns 0 instead of a time
  // counted from the epoch.
  double btime = 0;
  while (std::getline(boot, line)) {
    if (line.starts_with("btime ")) btime = std::stod(line.substr(6));
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0 || btime <= 0) return 0;
  // A boot time of 1700000000 and 12345 ticks at 100 per second give 1700000123.45.
  return btime + static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

// Gives the soft limit, the one that applies to the process now. Both a failed call and an
// unlimited setting are reported as 0.
double MaxDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(limit.rlim_cur);
}

// Builds a family with one unlabelled metric by hand, outside the registry, because these values
// are absolute readings taken from the system and not steps to add to a counter.
prometheus::MetricFamily ProcessFamily(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  // The text serializer reads only the slot that belongs to the family's type, so the value has to
  // be put in the matching one.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// One entry per registered type, in registry order; a kind registered more than once is repeated.
std::vector<std::string> RegistryKinds() {
  std::vector<std::string> kinds;
  for (const auto& t : api::Registry::Default().Types()) kinds.push_back(t.kind);
  return kinds;
}

}  // namespace

// Holds the prometheus objects and, for each, the last count seen. Member order matters: the
// registry comes first because the references below are initialised from it, and the mirrors come
// after the counters whose addresses they take. The registry owns the families, so the references
// are valid as long as it lives.
struct MetricsExposition::Impl {
  std::mutex mu;  // one scrape at a time
  prometheus::Registry registry;

  prometheus::Family<prometheus::Counter>& requests = BuildCounter()
                                                          .Name("orlan_requests_total")
                                                          .Help("Hook requests answered, by hook and outcome")
                                                          .Register(registry);
  prometheus::Family<prometheus::Histogram>& duration =
      BuildHistogram()
          .Name("orlan_request_duration_seconds")
          .Help("Time to handle a hook request, from its complete body to its encoded response")
          .Register(registry);
  prometheus::Family<prometheus::Histogram>& roundtrip =
      BuildHistogram()
          .Name("orlan_request_roundtrip_seconds")
          .Help("Time a caller sees, from the first byte of its request read to the last byte of the answer written")
          .Register(registry);
  prometheus::Family<prometheus::Gauge>& in_flight =
      BuildGauge().Name("orlan_requests_in_flight").Help("Hook requests being handled now").Register(registry);
  prometheus::Family<prometheus::Histogram>& request_bytes =
      BuildHistogram().Name("orlan_request_body_bytes").Help("Size of hook request bodies").Register(registry);
  prometheus::Family<prometheus::Histogram>& response_bytes =
      BuildHistogram().Name("orlan_response_body_bytes").Help("Size of hook response bodies").Register(registry);
  prometheus::Family<prometheus::Counter>& items =
      BuildCounter()
          .Name("orlan_generate_patches_items_total")
          .Help("GeneratePatches items whose template decoded, by template kind")
          .Register(registry);
  // Add({}) creates the single unlabelled counter at once, so the page shows it as 0 before
  // anything is skipped. The other counters ending in Add({}) work the same way.
  prometheus::Counter& skipped =
      BuildCounter()
          .Name("orlan_generate_patches_items_skipped_total")
          .Help("GeneratePatches items skipped: no template, or not a template of this extension")
          .Register(registry)
          .Add({});
  prometheus::Family<prometheus::Counter>& patch_failures =
      BuildCounter()
          .Name("orlan_patch_failures_total")
          .Help("Patch functions that failed, by catalogue entry name")
          .Register(registry);
  prometheus::Counter& handshakes =
      BuildCounter().Name("orlan_tls_handshakes_total").Help("TLS handshakes completed").Register(registry).Add({});
  prometheus::Counter& handshake_failures = BuildCounter()
                                                .Name("orlan_tls_handshake_failures_total")
                                                .Help("TLS handshakes that failed or timed out")
                                                .Register(registry)
                                                .Add({});
  prometheus::Counter& reloads = BuildCounter()
                                     .Name("orlan_certificate_reloads_total")
                                     .Help("Serving certificates loaded: at start-up and on every change")
                                     .Register(registry)
                                     .Add({});
  prometheus::Counter& reload_failures = BuildCounter()
                                             .Name("orlan_certificate_reload_failures_total")
                                             .Help("Certificate reads that failed (the current pair stays)")
                                             .Register(registry)
                                             .Add({});
  prometheus::Family<prometheus::Gauge>& not_after =
      BuildGauge()
          .Name("orlan_certificate_not_after_timestamp_seconds")
          .Help("Expiry (notAfter) of the serving certificate held, in seconds since the epoch")
          .Register(registry);
  prometheus::Family<prometheus::Gauge>& loaded_at =
      BuildGauge()
          .Name("orlan_certificate_last_load_timestamp_seconds")
          .Help("Time the serving certificate held was loaded, in seconds since the epoch")
          .Register(registry);
  // Added at the first scrape after a certificate is loaded, so that no 0 is
  // ever read as an expired certificate.
  prometheus::Gauge* not_after_gauge = nullptr;
  prometheus::Gauge* loaded_at_gauge = nullptr;
  // The information is in the labels; the value is set once in the constructor and not touched by
  // Sync.
  prometheus::Gauge& build_info = BuildGauge()
                                     .Name("orlan_build_info")
                                     .Help("Version and source revision of the binary; always 1")
                                     .Register(registry)
                                     .Add({{"version", std::string(version::BuildVersion())},
                                           {"revision", std::string(version::BuildRevision())}});
  prometheus::Family<prometheus::Gauge>& connections =
      BuildGauge().Name("orlan_open_connections").Help("Open client connections, by protocol").Register(registry);
  prometheus::Family<prometheus::Counter>& closed =
      BuildCounter()
          .Name("orlan_connections_closed_total")
          .Help("Connections closed, streams reset or requests refused by the server, by reason")
          .Register(registry);

  // Keyed by address, so a HookStats must stay where it is for as long as this object is scraped.
  // Map nodes do not move, which keeps the references returned by Mirror valid when more hooks are
  // added.
  std::map<const HookStats*, HookMirror> hooks;
  std::map<std::string, CounterMirror> item_mirrors;
  std::map<std::string, CounterMirror> failure_mirrors;
  // Here last starts at 0, so the first Sync adds everything counted since the process started.
  CounterMirror skipped_mirror{&skipped};
  CounterMirror handshakes_mirror{&handshakes};
  CounterMirror handshake_failures_mirror{&handshake_failures};
  CounterMirror reloads_mirror{&reloads};
  CounterMirror reload_failures_mirror{&reload_failures};
  std::array<prometheus::Gauge*, static_cast<std::size_t>(Protocol::kCount)> connection_gauges{};
  std::array<CounterMirror, static_cast<std::size_t>(Closed::kCount)> closed_mirrors;

  // Read once, at construction, so that the reported start stays the same from scrape to scrape.
  const double start_time = StartTimeSeconds();

  Impl() {
    build_info.Set(1);
    // Sync reads one slot of the server's closed counts for each Closed value, so the build stops
    // if the enum outgrows the server's limit.
    static_assert(static_cast<std::size_t>(Closed::kCount) <= ServerStats::kMaxClosedReasons);
    // Sync writes through every entry of this array without a null test, so each Protocol value
    // needs its gauge added here.
    connection_gauges[static_cast<std::size_t>(Protocol::kHttp1)] = &connections.Add({{"protocol", "http1"}});
    connection_gauges[static_cast<std::size_t>(Protocol::kHttp2)] = &connections.Add({{"protocol", "h2"}});
    for (std::size_t i = 0; i < closed_mirrors.size(); ++i) {
      // Every reason gets its counter now, so that it shows as 0 before the first such close.
      closed_mirrors[i].counter = &closed.Add({{"reason", std::string(ClosedLabel(static_cast<Closed>(i)))}});
    }
    // Both lists of names are handed over before a scrape can take its first Snapshot of these
    // counters.
    counters::TemplateItems().Declare(RegistryKinds());
    counters::PatchFailures().Declare(patches::CatalogueEntryNames());
  }

  // Returns the mirror of a hook and builds it the first time that hook is seen, so hooks may
  // appear after the first scrape. Changes the map and the registry; Scrape's lock covers it.
  HookMirror& Mirror(const HookStats& h) {
    auto it = hooks.find(&h);
    if (it != hooks.end()) return it->second;
    HookMirror& m = hooks[&h];
    // The unrouted stats are recognised by address, not by the hook name they carry.
    const bool unrouted = &h == &Stats().Unrouted();
    for (std::size_t i = 0; i < m.outcomes.size(); ++i) {
      const auto outcome = static_cast<Outcome>(i);
      if (unrouted && outcome != Outcome::kHttpError) continue;  // never answered with a record
      m.outcomes[i].counter = &requests.Add({{"hook", h.hook}, {"outcome", std::string(OutcomeLabel(outcome))}});
    }
    // Leaving in_flight null here is what tells SyncHook to stop after the outcomes.
    if (unrouted) return m;
    m.in_flight = &in_flight.Add({{"hook", h.hook}});
    // Bounds are fixed once the histogram is added, so each one must be built from the same
    // AtomicHistogram that SyncHook later passes to its Sync.
    m.duration.histogram = &duration.Add({{"hook", h.hook}}, Scaled(h.duration));
    m.roundtrip.histogram = &roundtrip.Add({{"hook", h.hook}}, Scaled(h.roundtrip));
    m.request_bytes.histogram = &request_bytes.Add({{"hook", h.hook}}, Scaled(h.request_bytes));
    m.response_bytes.histogram = &response_bytes.Add({{"hook", h.hook}}, Scaled(h.response_bytes));
    return m;
  }

  // Copies the current numbers of one hook. The loads are relaxed and separate, so one page is not
  // a single instant: a request finishing meanwhile may show in one metric and reach another only
  // at the next scrape.
  void SyncHook(const HookStats& h) {
    HookMirror& m = Mirror(h);
    for (std::size_t i = 0; i < m.outcomes.size(); ++i) {
      if (m.outcomes[i].counter != nullptr) m.outcomes[i].Sync(h.outcomes[i].load(std::memory_order_relaxed));
    }
    if (m.in_flight == nullptr) return;  // requests without a handler: counted only
    m.in_flight->Set(static_cast<double>(h.in_flight.load(std::memory_order_relaxed)));
    m.duration.Sync(h.duration);
    m.roundtrip.Sync(h.roundtrip);
    m.request_bytes.Sync(h.request_bytes);
    m.response_bytes.Sync(h.response_bytes);
  }

  // Follows counters whose names are found at run time, each becoming the value of the one label.
  // A name first seen with a count of 4 gets a new counter raised to 4; a later count of 6 adds 2.
  // A name missing from a later snapshot keeps its last value on the page.
  static void SyncNamed(const counters::NamedCounters& from, prometheus::Family<prometheus::Counter>& family,
                        std::string_view label, std::map<std::string, CounterMirror>& mirrors) {
    for (const auto& [name, count] : from.Snapshot()) {
      // try_emplace leaves a known mirror as it is; replacing it would reset last and add the
      // whole count again.
      auto [it, inserted] = mirrors.try_emplace(name);
      if (inserted) it->second.counter = &family.Add({{std::string(label), name}});
      it->second.Sync(count);
    }
  }

  // Brings every mirror up to date. The mirrors are plain fields, so the caller must hold mu.
  void Sync() {
    ServerStats& s = Stats();
    for (const HookStats* h : s.Hooks()) SyncHook(*h);
    SyncHook(s.Unrouted());
    SyncNamed(counters::TemplateItems(), items, "kind", item_mirrors);
    SyncNamed(counters::PatchFailures(), patch_failures, "patch", failure_mirrors);
    skipped_mirror.Sync(counters::SkippedItems());
    handshakes_mirror.Sync(s.tls_handshakes.load(std::memory_order_relaxed));
    handshake_failures_mirror.Sync(s.tls_handshake_failures.load(std::memory_order_relaxed));
    reloads_mirror.Sync(s.certificate_reloads.load(std::memory_order_relaxed));
    reload_failures_mirror.Sync(s.certificate_reload_failures.load(std::memory_order_relaxed));
    // A value of 0 means that no certificate time has been stored yet, so no gauge is created.
    // Once created, the gauge keeps its last value if a later read is not above 0.
    if (const double t = s.certificate_not_after.load(std::memory_order_relaxed); t > 0) {
      if (not_after_gauge == nullptr) not_after_gauge = &not_after.Add({});
      not_after_gauge->Set(t);
    }
    if (const double t = s.certificate_loaded_at.load(std::memory_order_relaxed); t > 0) {
      if (loaded_at_gauge == nullptr) loaded_at_gauge = &loaded_at.Add({});
      loaded_at_gauge->Set(t);
    }
    // Open connections go up and down, so the gauge is set to the current number instead of being
    // stepped. Both arrays are indexed by Protocol.
    for (std::size_t i = 0; i < connection_gauges.size(); ++i) {
      connection_gauges[i]->Set(static_cast<double>(s.open_connections[i].load(std::memory_order_relaxed)));
    }
    for (std::size_t i = 0; i < closed_mirrors.size(); ++i) {
      closed_mirrors[i].Sync(s.closed[i].load(std::memory_order_relaxed));
    }
  }
};

MetricsExposition::MetricsExposition() : impl_(std::make_unique<Impl>()) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
MetricsExposition::~MetricsExposition() = default;

std::string MetricsExposition::Scrape() {
  // Held until the text is finished. Two scrapes running Sync together could take the same step
  // from the same last value and count it twice.
  std::lock_guard lock(impl_->mu);
  impl_->Sync();
  // Collect returns copies, so the process families appended below are in this answer only and do
  // not pile up in the registry.
  std::vector<prometheus::MetricFamily> families = impl_->registry.Collect();
  using prometheus::MetricType;
  families.push_back(ProcessFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                   MetricType::Counter, CpuSeconds()));
  families.push_back(ProcessFamily("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                                   impl_->start_time));
  families.push_back(ProcessFamily("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                                   ResidentBytes()));
  families.push_back(
      ProcessFamily("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenDescriptors()));
  families.push_back(ProcessFamily("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                                   MaxDescriptors()));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace orlan::admin
