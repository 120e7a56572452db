/*
 * Answers the probe and scrape paths and starts the listeners that serve them. StartObservability
 * opens a listener for each address that is not off, or one for both when the addresses match, and
 * its handler tries the probes before the metrics page. Handlers run on the listeners' threads and
 * refer to the serving state and the exposition without owning them, so both must outlive the
 * listeners.
 */
#include "admin/observability.hpp"

#include <fmt/format.h>

#include "admin/bind_address.hpp"

namespace orlan::admin {

std::optional<PlainReply> ProbeReply(std::string_view path, const server::ServingState& state) {
  if (path == "/healthz") return PlainReply{200, "text/plain; charset=utf-8", "ok\n"};
  if (path == "/readyz") {
    const std::string_view reason = state.NotReadyReason();
    if (reason.empty()) return PlainReply{200, "text/plain; charset=utf-8", "ok\n"};
    return PlainReply{503, "text/plain; charset=utf-8", fmt::format("not ready: {}\n", reason)};
  }
  return std::nullopt;
}

std::optional<PlainReply> MetricsReply(std::string_view path, MetricsExposition& metrics) {
  if (path != "/metrics") return std::nullopt;
  return PlainReply{200, std::string(kMetricsContentType), metrics.Scrape()};
}

Result<Observability> StartObservability(std::string_view health_address, std::string_view metrics_address,
                                         const server::ServingState& state, const log::Logger& logger) {
  Observability out;
  const bool health = !BindAddressOff(health_address);
  const bool metrics = !BindAddressOff(metrics_address);
  if (metrics) out.metrics = std::make_unique<MetricsExposition>();
  // Stays valid when `out` moves to the caller, as the exposition is on the heap. Null when
  // metrics are off, and then no handler has `scrape` set.
  MetricsExposition* exposition = out.metrics.get();
  auto open = [&](std::string_view address, bool probes, bool scrape) -> Status {
    PlainHandler handler = [&state, exposition, probes, scrape](std::string_view path) -> std::optional<PlainReply> {
      if (probes) {
        if (auto r = ProbeReply(path, state)) return r;
      }
      if (scrape) return MetricsReply(path, *exposition);
      return std::nullopt;
    };
    auto listener = PlainListener::Open(address, std::move(handler), logger);
    if (!listener) return Fail(listener.error());
    (*listener)->Start();
    out.listeners.push_back(std::move(*listener));
    return Ok();
  };
  if (health && metrics && health_address == metrics_address) {
    if (auto s = open(health_address, true, true); !s) return Fail(s.error());
    logger.Info("Serving health probes and metrics", {{"address", health_address}});
    return out;
  }
  if (health) {
    if (auto s = open(health_address, true, false); !s) return Fail(s.error());
    logger.Info("Serving health probes", {{"address", health_address}});
  }
  if (metrics) {
    // On failure `out` is destroyed, which also stops a probe listener started above.
    if (auto s = open(metrics_address, false, true); !s) return Fail(s.error());
    logger.Info("Serving metrics", {{"address", metrics_address}});
  }
  return out;
}

}  // namespace orlan::admin
