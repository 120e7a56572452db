// What the HTTPS connections of one server share: the routes, the limits, the
// thread pool's executor and the register of open connections that graceful
// shutdown walks. Also the one place that decides which I/O errors deserve a
// log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/routes.hpp"
#include "util/context.hpp"
#include "util/log.hpp"

namespace orlan::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct ServingLimits {
  std::size_t max_header_bytes = 1 << 20;     // request line and headers
  std::size_t max_body_bytes = 64ull << 20;   // request body
  std::chrono::seconds header_timeout{32};    // TLS handshake and request headers
  std::chrono::seconds idle_timeout{90};      // keep-alive connection without a request
  std::chrono::seconds shutdown_timeout{60};  // graceful shutdown
};

// The text of a body-limit failure, as the hook's "Failure" message carries it.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// True when an I/O error says more than "the peer went away or we closed the
// connection ourselves" and so deserves a log line.
bool WorthLogging(const boost::system::error_code& ec);

// Writes the log line for a connection-level I/O error when it deserves one.
void LogIoError(const log::Logger& logger, const boost::system::error_code& ec, std::string_view what,
                const asio::ip::tcp::endpoint& remote);

class ConnectionHub {
 public:
  // `stop(force)`: ask a connection to finish (force=false: after the requests
  // in progress; force=true: at once). Called from any thread.
  using StopFn = std::function<void(bool force)>;

  ConnectionHub(const Routes& routes, ServingLimits limits, asio::any_io_executor pool, log::Logger logger);

  const Routes& routes() const { return *routes_; }
  const ServingLimits& limits() const { return limits_; }
  const Context& context() const { return context_; }
  const log::Logger& logger() const { return context_.logger; }
  // Where request handlers run (the server's thread pool).
  const asio::any_io_executor& pool() const { return pool_; }

  // Registers an open connection; the id goes back to Untrack when it closes.
  std::uint64_t Track(StopFn stop);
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

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, StopFn> open_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::function<void()> drained_;
};

// Serve a connection whose TLS handshake finished, by the protocol that ALPN chose.
void StartHttp1(TlsStream stream, ConnectionHub& hub);
void StartHttp2(TlsStream stream, ConnectionHub& hub);

}  // namespace orlan::server
