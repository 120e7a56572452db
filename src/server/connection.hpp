// What the HTTPS connections of one server share: the routes, the limits, the
// thread pool's executor and the register of open connections that graceful
// shutdown walks. Also the one place that decides which I/O errors deserve a
// log line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/gather_stream.hpp"
#include "server/memory_budget.hpp"
#include "server/routes.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"

namespace orlan::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
// TLS over a layer that can gather the records of an answer into one send.
using TlsStream = beast::ssl_stream<GatherStream<beast::tcp_stream>>;

struct ServingLimits {
  std::size_t max_header_bytes = 1 << 20;                 // request line and headers
  std::size_t max_body_bytes = 64ull << 20;               // request body
  std::size_t body_budget = 256ull << 20;                 // request bodies held at once, process-wide
  std::size_t memory_budget = 256ull << 20;               // everything clients make the process hold
  std::size_t max_connections = 1024;                     // open connections, process-wide
  std::chrono::milliseconds handshake_timeout{5'000};     // TLS handshake
  std::chrono::seconds header_timeout{32};                // request headers
  std::chrono::milliseconds body_timeout{60'000};         // a whole request body (HTTP/2: the whole request)
  std::chrono::milliseconds stream_idle_timeout{30'000};  // HTTP/2 stream whose request stalls
  std::chrono::milliseconds write_timeout{60'000};        // a whole response
  std::chrono::seconds idle_timeout{90};                  // keep-alive connection without a request
  std::chrono::seconds shutdown_timeout{60};              // graceful shutdown
};

// A request body and the share of the budget that it holds.
struct RequestBody {
  std::string text;
  BudgetLease lease;
};

// Why the server closed a connection, reset a stream or refused a request on
// its own; counted and logged (at most once a second per reason, with the
// count since the last line).
enum class Closed : unsigned {
  kConnectionLimit,  // accepted over --max-connections
  kHeaderTimeout,    // TLS handshake or request headers not in time
  kBodyTimeout,      // request body not in time
  kStreamIdle,       // HTTP/2 stream that went silent
  kWriteTimeout,     // response not taken by the client in time
  kBodyBudget,       // request refused: bodies in progress at the budget
  kMemoryBudget,     // header, framing or answer that the memory budget cannot hold, or a slow holder ended
  kHeaderTooLarge,   // request headers over the limit
  kBadRequest,       // malformed HTTP/1.1 request
  kProtocolError,    // HTTP/2 protocol error by the client
  kUnexpected,       // an exception reached the connection's last-resort catch
  kCount
};
std::string_view ClosedText(Closed reason);
// The reason as a metric label value (snake case).
std::string_view ClosedLabel(Closed reason);

// The text of a budget refusal, as the hook's "Failure" message carries it.
std::string BodyBudgetText(std::size_t budget);

// The text of a body-limit failure, as the hook's "Failure" message carries it.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// True when an I/O error says more than "the peer went away or we closed the
// connection ourselves" and so deserves a log line.
bool WorthLogging(const boost::system::error_code& ec);

// Writes the log line for a connection-level I/O error when it deserves one.
void LogIoError(const log::Logger& logger, const boost::system::error_code& ec, std::string_view what,
                const asio::ip::tcp::endpoint& remote);

// What the hub knows of one open connection to choose which one makes room
// at the connection cap: its phase and since when, set by the connection on
// its own strand and read by the listener.
class ConnectionSlot {
 public:
  enum class Phase : int {
    kHandshake,  // TLS handshake not finished
    kIdle,       // between requests (HTTP/2: no stream open)
    kBusy,       // a request or an answer in progress
  };
  // `evict` closes the connection when it is still not busy; it runs on any
  // thread and must post to the connection's strand.
  ConnectionSlot(Phase phase, asio::ip::tcp::endpoint remote, std::function<void()> evict)
      : remote_(std::move(remote)), evict_(std::move(evict)) {
    Set(phase);
  }
  void Set(Phase phase) {
    phase_.store(static_cast<int>(phase), std::memory_order_relaxed);
    since_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    chosen_.store(false, std::memory_order_relaxed);
  }
  Phase phase() const { return static_cast<Phase>(phase_.load(std::memory_order_relaxed)); }
  std::int64_t since_ns() const { return since_ns_.load(std::memory_order_relaxed); }
  const asio::ip::tcp::endpoint& remote() const { return remote_; }

 private:
  friend class ConnectionHub;
  friend ConnectionSlot* PickEvictable(const std::vector<ConnectionSlot*>& slots);
  std::atomic<int> phase_{0};
  std::atomic<std::int64_t> since_ns_{0};
  std::atomic<bool> chosen_{false};  // asked to make room, and not busy since
  asio::ip::tcp::endpoint remote_;
  std::function<void()> evict_;
};

// Picks the connection that makes room at the cap: the oldest unfinished
// handshake, else the connection idle the longest; null when every one is busy.
ConnectionSlot* PickEvictable(const std::vector<ConnectionSlot*>& slots);

class ConnectionHub {
 public:
  // `stop(force)`: ask a connection to finish (force=false: after the requests
  // in progress; force=true: at once). Called from any thread.
  using StopFn = std::function<void(bool force)>;

  // Requests see `settings` in their Context; they must outlive the hub.
  ConnectionHub(const Routes& routes, ServingLimits limits, asio::any_io_executor pool, log::Logger logger,
                const Settings& settings = Settings::Defaults());

  const Routes& routes() const { return *routes_; }
  const ServingLimits& limits() const { return limits_; }
  const Context& context() const { return context_; }
  const log::Logger& logger() const { return context_.logger; }
  // Where request handlers run (the server's thread pool).
  const asio::any_io_executor& pool() const { return pool_; }

  // Registers an open connection; the id goes back to Untrack when it closes.
  // A connection with a slot may be closed to make room at the cap.
  std::uint64_t Track(StopFn stop, std::shared_ptr<ConnectionSlot> slot = nullptr);
  // At the connection cap: asks the connection that is handshaking or idle the
  // longest to close and counts it; false when every connection is busy.
  bool MakeRoom();
  // Open connections now.
  std::size_t OpenCount() const;

  MemoryBudget& budget() { return budget_; }

  // Counts one closed connection or refused request and logs it, at most once
  // a second per reason.
  void NoteClosed(Closed reason, const asio::ip::tcp::endpoint& remote);
  void Untrack(std::uint64_t id);

  // True once graceful shutdown began.
  bool Stopping() const;

  // Starts graceful shutdown: every connection is asked to finish, and
  // `drained` runs (on whichever thread closes the last one) once none is left.
  void StopAll(std::function<void()> drained);
  // Closes every connection that is still open.
  void ForceAll();
  // Drops the drained callback (the server is going away).
  void ClearDrained();

 private:
  const Routes* routes_;
  ServingLimits limits_;
  asio::any_io_executor pool_;
  Context context_;
  MemoryBudget budget_;

  struct ClosedTally {
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::int64_t> last_log_ns{0};
    std::atomic<std::uint64_t> logged_total{0};
  };
  std::array<ClosedTally, static_cast<std::size_t>(Closed::kCount)> closed_;

  mutable std::mutex mu_;
  struct Open {
    StopFn stop;
    std::shared_ptr<ConnectionSlot> slot;
  };
  std::unordered_map<std::uint64_t, Open> open_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::function<void()> drained_;
};

// Registers a session with the hub: graceful shutdown calls its Stop(force),
// and its slot (returned in `slot`, idle to begin with) may call its Evict() to
// make room at the cap; opens its account of the memory budget, which may call
// its Preempt(); all run on the session's executor.
template <class Session>
std::uint64_t TrackSession(ConnectionHub& hub, const std::shared_ptr<Session>& session,
                           const asio::ip::tcp::endpoint& remote, std::shared_ptr<ConnectionSlot>& slot,
                           std::shared_ptr<BudgetAccount>& account) {
  std::weak_ptr<Session> weak = session;
  account = hub.budget().Open([weak] {
    if (auto self = weak.lock()) asio::post(self->get_executor(), [self] { self->Preempt(); });
  });
  slot = std::make_shared<ConnectionSlot>(ConnectionSlot::Phase::kIdle, remote, [weak] {
    if (auto self = weak.lock()) asio::post(self->get_executor(), [self] { self->Evict(); });
  });
  return hub.Track(
      [weak](bool force) {
        if (auto self = weak.lock()) asio::post(self->get_executor(), [self, force] { self->Stop(force); });
      },
      slot);
}

// Serve a connection whose TLS handshake finished, by the protocol that ALPN chose.
void StartHttp1(TlsStream stream, ConnectionHub& hub);
void StartHttp2(TlsStream stream, ConnectionHub& hub);

}  // namespace orlan::server
