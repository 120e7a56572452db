#include "server/connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <vector>

#include "util/error.hpp"

namespace orlan::server {

bool WorthLogging(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (!ec) return false;
  // A peer that disconnects, with or without TLS close-notify, a timeout we set,
  // or a socket we closed ourselves: all ordinary ends of a connection.
  return !(ec == error::operation_aborted || ec == error::eof || ec == error::connection_reset ||
           ec == error::connection_aborted || ec == error::broken_pipe || ec == error::not_connected ||
           ec == error::bad_descriptor || ec == error::timed_out || ec == error::shut_down ||
           ec == boost::asio::ssl::error::stream_truncated || ec == beast::error::timeout ||
           ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message);
}

void LogIoError(const log::Logger& logger, const boost::system::error_code& ec, std::string_view what,
                const asio::ip::tcp::endpoint& remote) {
  if (!WorthLogging(ec)) return;
  std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  logger.Error(Error(ec.message()), what, {{"remote", peer}});
}

ConnectionHub::ConnectionHub(const Routes& routes, ServingLimits limits, asio::any_io_executor pool,
                             log::Logger logger)
    : routes_(&routes), limits_(limits), pool_(std::move(pool)), context_{std::move(logger), {}, {}} {}

std::uint64_t ConnectionHub::Track(StopFn stop) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  open_.emplace(id, std::move(stop));
  return id;
}

void ConnectionHub::Untrack(std::uint64_t id) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    open_.erase(id);
    if (stopping_ && open_.empty()) drained = std::exchange(drained_, nullptr);
  }
  if (drained) drained();
}

bool ConnectionHub::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void ConnectionHub::StopAll(std::function<void()> drained) {
  std::vector<StopFn> stops;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (open_.empty()) {
      drained_ = nullptr;
    } else {
      drained_ = std::move(drained);
      drained = nullptr;
      for (const auto& [id, fn] : open_) stops.push_back(fn);
    }
  }
  if (drained) {
    drained();
    return;
  }
  for (const auto& fn : stops) fn(false);
}

void ConnectionHub::ForceAll() {
  std::vector<StopFn> stops;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : open_) stops.push_back(fn);
  }
  for (const auto& fn : stops) fn(true);
}

void ConnectionHub::ClearDrained() {
  std::lock_guard lock(mu_);
  drained_ = nullptr;
}

}  // namespace orlan::server
