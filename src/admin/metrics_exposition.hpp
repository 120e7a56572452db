// The /metrics page: the Prometheus text of the transport's counters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orlan::admin {

// Renders the Prometheus text exposition of the server counts, the template
// walk's counts and the process figures (CPU seconds, resident memory, open
// descriptors). Creating it declares the bounded label sets of the walk's
// counters (registry kinds, catalogue entry names): create it before serving.
class MetricsExposition {
 public:
  MetricsExposition();
  ~MetricsExposition();
  MetricsExposition(const MetricsExposition&) = delete;
  MetricsExposition& operator=(const MetricsExposition&) = delete;

  // The text format (version 0.0.4). Scrapes are serialised with one another.
  std::string Scrape();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orlan::admin
