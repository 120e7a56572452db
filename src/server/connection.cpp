/*
 * Keeps the register of open connections behind one mutex and uses it for two jobs: making room at
 * the connection cap and draining at shutdown. Connections enter through Track and leave through
 * Untrack, and the Untrack that empties the register during shutdown fires the drained callback.
 * Callbacks are copied or moved out under the lock and called after it is released, since they may
 * lead back into the hub. Closures are tallied per reason in atomics, apart from that mutex. The
 * free functions choose which I/O errors are logged and turn close reasons into text.
 */
#include "server/connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <vector>

#include "server/metrics.hpp"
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

std::string_view ClosedText(Closed reason) {
  switch (reason) {
    case Closed::kConnectionLimit: return "too many open connections";
    case Closed::kHeaderTimeout: return "request headers not received in time";
    case Closed::kBodyTimeout: return "request body not received in time";
    case Closed::kStreamIdle: return "request stalled";
    case Closed::kWriteTimeout: return "response not taken in time";
    case Closed::kBodyBudget: return "request bodies in progress at the memory budget";
    case Closed::kMemoryBudget: return "bytes held at the memory budget";
    case Closed::kHeaderTooLarge: return "request headers too large";
    case Closed::kBadRequest: return "malformed request";
    case Closed::kProtocolError: return "HTTP/2 protocol error";
    case Closed::kUnexpected: return "unexpected error";
    case Closed::kCount: break;
  }
  // Reached for kCount, which only sizes the tally array, and for values outside the enum. Without
  // a default label, a compiler that checks switches can point out a reason that was added but not
  // handled.
  return "unknown";
}

std::string_view ClosedLabel(Closed reason) {
  switch (reason) {
    case Closed::kConnectionLimit: return "connection_limit";
    case Closed::kHeaderTimeout: return "header_timeout";
    case Closed::kBodyTimeout: return "body_timeout";
    case Closed::kStreamIdle: return "stream_idle";
    case Closed::kWriteTimeout: return "write_timeout";
    case Closed::kBodyBudget: return "body_budget";
    case Closed::kMemoryBudget: return "memory_budget";
    case Closed::kHeaderTooLarge: return "header_too_large";
    case Closed::kBadRequest: return "bad_request";
    case Closed::kProtocolError: return "protocol_error";
    case Closed::kUnexpected: return "unexpected";
    case Closed::kCount: break;
  }
  return "unknown";
}

std::string BodyBudgetText(std::size_t budget) {
  return "server busy: request bodies in progress would pass the budget of " + std::to_string(budget) +
         " bytes, retry later";
}

// The body budget is capped by the overall one: with a body_budget of 256 MiB and a memory_budget
// of 64 MiB, bodies may hold 64 MiB.
ConnectionHub::ConnectionHub(const Routes& routes, ServingLimits limits, asio::any_io_executor pool, log::Logger logger,
                             const Settings& settings)
    : routes_(&routes),
      limits_(limits),
      pool_(std::move(pool)),
      context_{std::move(logger), settings},
      budget_(MemoryBudget::Limits{limits.memory_budget, std::min(limits.body_budget, limits.memory_budget)}) {}

// A connection that was asked to close still counts until its Untrack.
std::size_t ConnectionHub::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void ConnectionHub::NoteClosed(Closed reason, const asio::ip::tcp::endpoint& remote) {
  auto& tally = closed_[static_cast<std::size_t>(reason)];
  const std::uint64_t total = tally.total.fetch_add(1, std::memory_order_relaxed) + 1;
  Stats().closed[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = tally.last_log_ns.load(std::memory_order_relaxed);
  // Zero means this reason was never logged, so its first closure is logged at once.
  if (last != 0 && now - last < 1'000'000'000) return;
  // When several threads get here with the same old timestamp, one wins the exchange and logs; the
  // closures of the others stay in the total and show up in a later count.
  if (!tally.last_log_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  // If the first closure was logged and four more fell within the second, the sixth logs count 5
  // (6 - 1) and total 6.
  const std::uint64_t since = total - tally.logged_total.exchange(total, std::memory_order_relaxed);
  const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  context_.logger.Info("connection or request ended by the server",
                       {{"reason", ClosedText(reason)}, {"remote", peer}, {"count", since}, {"total", total}});
}

std::uint64_t ConnectionHub::Track(StopFn stop, std::shared_ptr<ConnectionSlot> slot) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  open_.emplace(id, Open{std::move(stop), std::move(slot)});
  return id;
}

ConnectionSlot* PickEvictable(const std::vector<ConnectionSlot*>& slots) {
  ConnectionSlot* best = nullptr;
  // Pairs compare by phase first, then by start time, so a handshake begun at 900 goes before a
  // connection idle since 100.
  auto rank = [](const ConnectionSlot* s) {
    return std::pair{s->phase() == ConnectionSlot::Phase::kHandshake ? 0 : 1, s->since_ns()};
  };
  for (ConnectionSlot* s : slots) {
    // A slot already chosen stays registered until its connection closes; skipping it makes the
    // next call pick another one. Set clears the mark when the phase is set again.
    if (s->chosen_.load(std::memory_order_relaxed) || s->phase() == ConnectionSlot::Phase::kBusy) continue;
    if (best == nullptr || rank(s) < rank(best)) best = s;
  }
  return best;
}

bool ConnectionHub::MakeRoom() {
  // Shares ownership of the slot, because its connection may untrack itself once the lock is
  // released.
  std::shared_ptr<ConnectionSlot> victim;
  {
    std::lock_guard lock(mu_);
    std::vector<ConnectionSlot*> slots;
    slots.reserve(open_.size());
    for (const auto& [id, open] : open_) {
      if (open.slot) slots.push_back(open.slot.get());
    }
    ConnectionSlot* picked = PickEvictable(slots);
    if (picked == nullptr) return false;
    picked->chosen_.store(true, std::memory_order_relaxed);
    for (const auto& [id, open] : open_) {
      if (open.slot.get() == picked) victim = open.slot;
    }
  }
  NoteClosed(Closed::kConnectionLimit, victim->remote());
  victim->evict_();
  // True means that a connection was asked to close, not that it is gone already.
  return true;
}

void ConnectionHub::Untrack(std::uint64_t id) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    open_.erase(id);
    // Taking the callback out leaves null behind, so it runs at most once.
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
      // A moved-from std::function has an unspecified value; the explicit null is what tells the
      // code after the lock that connections remain.
      drained = nullptr;
      for (const auto& [id, open] : open_) stops.push_back(open.stop);
    }
  }
  // Still set only when nothing was open, so no Untrack would come to call it.
  if (drained) {
    drained();
    return;
  }
  for (const auto& fn : stops) fn(false);
}

// Leaves drained_ in place, so the last Untrack still reports the end of a shutdown in progress.
void ConnectionHub::ForceAll() {
  std::vector<StopFn> stops;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, open] : open_) stops.push_back(open.stop);
  }
  for (const auto& fn : stops) fn(true);
}

void ConnectionHub::ClearDrained() {
  std::lock_guard lock(mu_);
  drained_ = nullptr;
}

}  // namespace orlan::server
