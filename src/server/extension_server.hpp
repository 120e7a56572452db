// The Runtime SDK extension server: hook handlers registered by path, served
// over TLS on one port with HTTP/2 (ALPN "h2") and HTTP/1.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "server/health.hpp"
#include "server/routes.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"

namespace orlan::server {

struct ServerOptions {
  std::string host;  // empty: every interface, IPv4 and IPv6
  int port = 0;
  std::string cert_dir;
  std::string cert_name = "tls.crt";
  std::string key_name = "tls.key";
  std::size_t max_connections = 1024;                     // open connections at once
  std::chrono::milliseconds handshake_timeout{5'000};     // to finish the TLS handshake
  std::size_t body_budget = 256ull << 20;                 // bytes of request bodies held at once
  std::size_t memory_budget = 256ull << 20;               // bytes clients make the process hold at once
  std::chrono::milliseconds body_timeout{60'000};         // to receive one request body
  std::chrono::milliseconds stream_idle_timeout{30'000};  // HTTP/2 stream without a frame
  std::chrono::milliseconds write_timeout{60'000};        // to send one response
  std::chrono::milliseconds shutdown_delay{0};
  // Threads of the I/O contexts and of the handler pool; 0: one per CPU the
  // process may use.
  unsigned io_threads = 0;
  unsigned handler_threads = 0;            // serving on after the stop, before the drain
  // Told when the certificate is loaded, the port open and shutdown begun (for
  // the readiness probe); may be null.
  ServingState* state = nullptr;
  // What the handlers see in every request's Context.
  Settings settings;
};

class ExtensionServer {
 public:
  // Checks the options; the certificate is read and the port opened by Start.
  static Result<std::unique_ptr<ExtensionServer>> Create(ServerOptions options, log::Logger logger);
  ~ExtensionServer();
  ExtensionServer(const ExtensionServer&) = delete;
  ExtensionServer& operator=(const ExtensionServer&) = delete;

  // Registers a handler under /<group>/<version>/<hook>/<name>. Fails for a hook
  // outside the catalogue and for a path already taken.
  Status AddExtensionHandler(HandlerRegistration registration);

  // Adds the discovery handler, loads the certificate, opens the port and
  // serves until `stop` is requested; then, after the shutdown delay (still
  // accepting and serving), shuts down gracefully (at most one minute for
  // requests in progress) and returns. Errors before serving
  // (certificate, port) are returned.
  Status Start(std::stop_token stop);

 private:
  struct Impl;
  explicit ExtensionServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlan::server
