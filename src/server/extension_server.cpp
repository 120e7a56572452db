#include "server/extension_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "server/certificates.hpp"
#include "server/connection.hpp"
#include "server/health.hpp"
#include "server/metrics.hpp"
#include "util/cpus.hpp"
#include "util/duration.hpp"

namespace orlan::server {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

unsigned PoolSize(unsigned configured) { return configured > 0 ? configured : cpus::UsableCpus(); }

}  // namespace

struct ExtensionServer::Impl {
  ServerOptions options;
  log::Logger logger;
  Routes routes;
};

namespace {

// One serving run: the I/O contexts and their threads, the listener, the TLS
// handshakes and the shutdown. Lives for the duration of Start.
class Serving {
 public:
  Serving(const ServerOptions& options, const Routes& routes, log::Logger logger, asio::ssl::context& tls)
      : options_(options),
        logger_(std::move(logger)),
        tls_(tls),
        io_(std::make_unique<Io>(PoolSize(options.io_threads), PoolSize(options.handler_threads))),
        hub_(routes, Limits(options), io_->handlers.get_executor(), log::Logger{}, options.settings),
        acceptor_(io_->acceptor),
        strand_(io_->strand) {}

  ~Serving() {
    hub_.ClearDrained();
    // Pending handlers own connections that refer to the hub: they go first.
    io_.reset();
  }

  Status Listen() {
    error_code ec;
    tcp::endpoint endpoint;
    if (options_.host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(options_.port));
      acceptor_.open(tcp::v6(), ec);
      if (!ec) {
        acceptor_.set_option(asio::ip::v6_only(false), ec);  // one socket for IPv4 and IPv6
      } else if (ec == asio::error::address_family_not_supported) {
        endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(options_.port));
        acceptor_.open(tcp::v4(), ec);
      }
    } else {
      auto address = asio::ip::make_address(options_.host, ec);
      if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(options_.port));
        acceptor_.open(endpoint.protocol(), ec);
      }
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Fail(fmt::format("listen tcp {}:{}: {}",
                              options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host,
                              options_.port, ec.message()));
    }
    return Ok();
  }

  // Serves until stop is requested and the shutdown is over.
  void Run(std::stop_token stop) {
    asio::post(strand_, [this] { Accept(); });
    std::stop_callback on_stop(stop, [this] { asio::post(strand_, [this] { DelayShutdown(); }); });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < io_->contexts.size(); ++i) {
      threads.emplace_back([this, i] { RunIo(*io_->contexts[i]); });
    }
    RunIo(io_->ioc);
    for (auto& t : threads) t.join();
    // Handlers still queued are dropped; running ones finish first.
    io_->handlers.stop();
    io_->handlers.join();
  }

  const ConnectionHub& hub() const { return hub_; }

 private:
  static ServingLimits Limits(const ServerOptions& options) {
    ServingLimits limits;
    limits.max_connections = options.max_connections;
    limits.handshake_timeout = options.handshake_timeout;
    limits.body_budget = options.body_budget;
    limits.memory_budget = options.memory_budget;
    limits.body_timeout = options.body_timeout;
    limits.stream_idle_timeout = options.stream_idle_timeout;
    limits.write_timeout = options.write_timeout;
    return limits;
  }

  // The last resort: an exception that leaves a completion handler unwinds
  // the handler, and with it the connection it kept alive, which so closes;
  // the thread logs it and goes on serving the others.
  void RunIo(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        hub_.NoteClosed(Closed::kUnexpected, {});
        logger_.ErrorText("unexpected error on a connection", {{"error", e.what()}});
      } catch (...) {
        hub_.NoteClosed(Closed::kUnexpected, {});
        logger_.ErrorText("unexpected error on a connection", {{"error", "unknown"}});
      }
    }
  }

  void Accept() {
    // Connections are spread over the I/O contexts in turn.
    asio::io_context& ioc = *io_->contexts[next_context_++ % io_->contexts.size()];
    acceptor_.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        logger_.Error(Error(ec.message()), "error accepting connection");
        io_->retry_timer.expires_after(std::chrono::milliseconds(100));
        io_->retry_timer.async_wait([this](error_code wec) {
          if (!wec && acceptor_.is_open()) Accept();
        });
        return;
      }
      if (hub_.OpenCount() >= hub_.limits().max_connections && !hub_.MakeRoom()) {
        // At the cap a connection still in its handshake or idle the longest
        // makes room; when every one is busy, the new one is closed at once:
        // it costs a descriptor for a moment, never a TLS session.
        error_code ignored;
        hub_.NoteClosed(Closed::kConnectionLimit, socket.remote_endpoint(ignored));
        socket.close(ignored);
      } else {
        Handshake(std::move(socket));
      }
      Accept();
    });
  }

  void Handshake(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    auto stream = std::make_shared<TlsStream>(std::move(socket), tls_);
    std::weak_ptr<TlsStream> weak = stream;
    // Runs on any thread (shutdown, or making room at the cap): it touches the
    // stream only on its strand, where the handshake's handler runs. Once that
    // handler has handed the stream to a session (moving it) and returned, the
    // stream is gone and this does nothing.
    auto close = [weak, executor = stream->get_executor()] {
      asio::post(executor, [weak] {
        if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
      });
    };
    // Tracked so that shutdown also closes connections still in their
    // handshake, and so that one of them can make room at the cap.
    const std::uint64_t id = hub_.Track([close](bool) { close(); }, std::make_shared<ConnectionSlot>(
                                                                        ConnectionSlot::Phase::kHandshake, remote, close));
    beast::get_lowest_layer(*stream).expires_after(hub_.limits().handshake_timeout);
    stream->async_handshake(asio::ssl::stream_base::server, [this, stream, id](error_code hec) {
      (hec ? Stats().tls_handshake_failures : Stats().tls_handshakes).fetch_add(1, std::memory_order_relaxed);
      if (hec || hub_.Stopping()) {
        if (hec) {
          error_code ignored;
          if (hec == beast::error::timeout) {
            hub_.NoteClosed(Closed::kHeaderTimeout, beast::get_lowest_layer(*stream).socket().remote_endpoint(ignored));
          }
          LogIoError(hub_.logger(), hec, "http: TLS handshake error",
                     beast::get_lowest_layer(*stream).socket().remote_endpoint(ignored));
        }
        beast::get_lowest_layer(*stream).close();
        hub_.Untrack(id);
        return;
      }
      beast::get_lowest_layer(*stream).expires_never();
      const bool h2 = SelectedProtocol(stream->native_handle()) == "h2";
      if (h2) {
        StartHttp2(std::move(*stream), hub_);
      } else {
        StartHttp1(std::move(*stream), hub_);
      }
      hub_.Untrack(id);
    });
  }

  // The port goes on accepting and serving for the shutdown delay, while the
  // readiness probe already fails, so that traffic is routed elsewhere before
  // the listener closes.
  void DelayShutdown() {
    if (delaying_ || shutting_down_) return;
    delaying_ = true;
    const auto delay = options_.shutdown_delay;
    if (delay.count() <= 0) {
      BeginShutdown();
      return;
    }
    logger_.Info("Delaying the shutdown of the webhook server; serving on meanwhile",
                 {{"delay", duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count())}});
    io_->delay_timer.expires_after(delay);
    io_->delay_timer.async_wait([this](error_code) { BeginShutdown(); });
  }

  void BeginShutdown() {
    if (shutting_down_) return;
    shutting_down_ = true;
    logger_.Info("Shutting down webhook server with timeout of 1 minute");
    error_code ec;
    acceptor_.close(ec);
    io_->retry_timer.cancel();
    io_->shutdown_timer.expires_after(hub_.limits().shutdown_timeout);
    io_->shutdown_timer.async_wait([this](error_code wec) {
      if (wec || finished_) return;
      logger_.Error(Error("context deadline exceeded"), "error shutting down the HTTP server");
      hub_.ForceAll();
      Finish();
    });
    hub_.StopAll([this] { asio::post(strand_, [this] { Finish(); }); });
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    io_->shutdown_timer.cancel();
    io_->guards.clear();
    for (auto& ioc : io_->contexts) ioc->stop();
  }

  // The I/O contexts with everything that schedules work on them. Each has a
  // thread of its own, one per core, and its connections: a wake-up for one
  // connection goes to the thread that serves it, never to a thread that
  // would then wait for the first one. The first context also holds the
  // listener and the shutdown; the others are kept running by a work guard
  // until the shutdown is over. The handler pool is destroyed first: its
  // queued work holds connections of the contexts.
  struct Io {
    Io(unsigned io_threads, unsigned handler_threads) : contexts(MakeContexts(io_threads)), handlers(handler_threads) {}
    static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(unsigned n) {
      std::vector<std::unique_ptr<asio::io_context>> contexts;
      for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
      return contexts;
    }
    static std::vector<asio::executor_work_guard<asio::io_context::executor_type>> MakeGuards(
        const std::vector<std::unique_ptr<asio::io_context>>& contexts) {
      std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
      for (std::size_t i = 1; i < contexts.size(); ++i) guards.push_back(asio::make_work_guard(*contexts[i]));
      return guards;
    }
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    asio::io_context& ioc = *contexts.front();
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards = MakeGuards(contexts);
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(ioc)};
    tcp::acceptor acceptor{strand};
    asio::steady_timer shutdown_timer{strand};
    asio::steady_timer retry_timer{strand};
    asio::steady_timer delay_timer{strand};
    // Request handlers run here, off the I/O threads, so that long requests
    // never hold up reads, writes and handshakes of other connections.
    asio::thread_pool handlers;
  };

  const ServerOptions& options_;
  log::Logger logger_;
  asio::ssl::context& tls_;
  std::unique_ptr<Io> io_;
  ConnectionHub hub_;
  tcp::acceptor& acceptor_;
  asio::strand<asio::io_context::executor_type>& strand_;
  std::size_t next_context_ = 0;  // on the listener's strand
  bool delaying_ = false;
  bool shutting_down_ = false;
  bool finished_ = false;
};

}  // namespace

ExtensionServer::ExtensionServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExtensionServer::~ExtensionServer() = default;

Result<std::unique_ptr<ExtensionServer>> ExtensionServer::Create(ServerOptions options, log::Logger logger) {
  if (options.port <= 0 || options.port > 65535) return Fail(fmt::format("invalid port {}", options.port));
  if (options.cert_dir.empty()) return Fail("the certificate directory is empty");
  auto impl = std::make_unique<Impl>(Impl{std::move(options), std::move(logger), {}});
  return std::unique_ptr<ExtensionServer>(new ExtensionServer(std::move(impl)));
}

Status ExtensionServer::AddExtensionHandler(HandlerRegistration registration) {
  return impl_->routes.Add(std::move(registration));
}

Status ExtensionServer::Start(std::stop_token stop) {
  auto& opts = impl_->options;
  const auto& logger = impl_->logger;
  if (auto s = impl_->routes.AddDiscovery(); !s) return s;
  for (const Route* r : impl_->routes.InOrder()) logger.Info("Registering webhook", {{"path", r->path}});

  logger.Info("Starting webhook server");
  const std::string dir = opts.cert_dir.ends_with('/') ? opts.cert_dir : opts.cert_dir + "/";
  CertificateStore store(dir + opts.cert_name, dir + opts.key_name, logger);
  if (auto s = store.Load(); !s) return s;
  auto tls = MakeServerContext(store);
  if (!tls) return Fail(tls.error());

  ServingState* state = opts.state;
  if (state != nullptr) state->SetCertificateHeld(store.Current() != nullptr);

  Serving serving(opts, impl_->routes, logger, **tls);
  if (auto s = serving.Listen(); !s) return s;
  // Ready as soon as the port accepts, and before the line that says so, which
  // whoever watches the log may act on at once. Not ready from the moment
  // shutdown is asked for, while requests drain.
  std::optional<std::stop_callback<std::function<void()>>> unready;
  if (state != nullptr) {
    state->SetListening(true);
    unready.emplace(stop, [state] { state->SetStopping(); });
  }
  logger.Info("Serving webhook server", {{"host", opts.host}, {"port", opts.port}});

  std::jthread watcher([&store](std::stop_token t) { store.Watch(t); });
  serving.Run(stop);
  if (state != nullptr) state->SetListening(false);
  return Ok();
}

}  // namespace orlan::server
