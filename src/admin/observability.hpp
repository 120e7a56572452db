// The probe and metrics endpoints: what /healthz, /readyz and /metrics answer,
// and the plain-HTTP listeners that the flags ask for.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "admin/metrics_exposition.hpp"
#include "admin/plain_listener.hpp"
#include "server/health.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace orlan::admin {

// /healthz: 200 while the process serves. /readyz: 200 once the webhook
// server accepts connections with a certificate loaded, else 503 with the
// reason. Other paths: nullopt.
std::optional<PlainReply> ProbeReply(std::string_view path, const server::ServingState& state);

// /metrics: the text exposition. Other paths: nullopt.
std::optional<PlainReply> MetricsReply(std::string_view path, MetricsExposition& metrics);

// The listeners of the probes and of the metrics, each off when its address
// is off; the same address serves both.
struct Observability {
  std::unique_ptr<MetricsExposition> metrics;
  std::vector<std::unique_ptr<PlainListener>> listeners;
};

// Opens and starts the listeners; fails when an address cannot be bound.
// `state` must outlive the result.
Result<Observability> StartObservability(std::string_view health_address, std::string_view metrics_address,
                                         const server::ServingState& state, const log::Logger& logger);

}  // namespace orlan::admin
