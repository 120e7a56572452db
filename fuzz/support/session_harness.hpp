// Feeds raw bytes to a real HTTP session (HTTP/1.1 or HTTP/2) over a loopback
// TCP connection in this process: the server side runs the session template
// over a plain TCP stream with the real routes and handlers, the client side
// writes the input, half-closes and reads until the server closes. All on the
// fuzzer's thread, bounded in time per input.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "api/registry.hpp"
#include "api/variable_catalogue.hpp"
#include "handlers/handlers.hpp"
#include "server/connection.hpp"
#include "server/routes.hpp"
#include "util/log.hpp"

namespace orlan::fuzz {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class SessionHarness {
 public:
  SessionHarness() {
    log::SetSinkForTesting(&log_);
    api::Registry::Default();
    if (!api::LoadVariableCatalogue()) std::abort();
    handlers_ = std::make_unique<handlers::ExtensionHandlers>(handlers::NewExtensionHandlers(api::Registry::Default()));
    const server::HandlerRegistration registrations[] = {
        {"ValidateTopology", "validate-topology", handlers::ServeValidateTopology(*handlers_)},
        {"GeneratePatches", "generate-patches", handlers::ServeGeneratePatches(*handlers_)},
        {"DiscoverVariables", "discover-variables", handlers::ServeDiscoverVariables(*handlers_)},
    };
    for (const auto& r : registrations) {
      if (!routes_.Add(r)) std::abort();
    }
    if (!routes_.AddDiscovery()) std::abort();
    server::ServingLimits limits;
    limits.max_body_bytes = 1 << 20;  // small, so that the limit paths are reachable
    limits.body_budget = 2 << 20;
    limits.max_header_bytes = 64 << 10;
    hub_ = std::make_unique<server::ConnectionHub>(routes_, limits, io_.get_executor(), log::Logger{});
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }

  // Runs one connection: `start` starts the session on the server's stream.
  template <class Start>
  void Run(const std::uint8_t* data, std::size_t size, Start start) {
    log_.clear();
    // Connected through the I/O context: its reactor retries calls that a
    // signal interrupts (libFuzzer's timers send them).
    tcp::socket client(io_);
    tcp::socket accepted(io_);
    int pending = 2;
    bool failed = false;
    client.async_connect(acceptor_.local_endpoint(), [&](boost::system::error_code ec) {
      failed = failed || static_cast<bool>(ec);
      --pending;
    });
    acceptor_.async_accept(accepted, [&](boost::system::error_code ec) {
      failed = failed || static_cast<bool>(ec);
      --pending;
    });
    for (int i = 0; i < 200 && pending > 0; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    if (pending > 0 || failed) std::abort();  // loopback must connect
    start(beast::tcp_stream(std::move(accepted)), *hub_);

    bool read_done = false;
    asio::async_write(client, asio::buffer(data, size), [&](boost::system::error_code ec, std::size_t) {
      boost::system::error_code ignored;
      if (!ec) client.shutdown(tcp::socket::shutdown_send, ignored);
    });
    std::array<char, 16384> buf{};
    std::function<void()> read = [&] {
      client.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
        if (ec) {
          read_done = true;
          return;
        }
        read();
      });
    };
    read();
    // The session ends when the client's bytes are used up; a session still
    // waiting on a timer after a while is closed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((!read_done || hub_->OpenCount() > 0) && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(50));
    }
    if (hub_->OpenCount() > 0 || !read_done) {
      hub_->ForceAll();
      boost::system::error_code ignored;
      client.close(ignored);
      for (int i = 0; i < 100 && (hub_->OpenCount() > 0 || !read_done); ++i) {
        io_.restart();
        io_.run_for(std::chrono::milliseconds(10));
      }
    }
    if (hub_->budget().used() != 0 && hub_->OpenCount() == 0) std::abort();  // a body leaked its budget
  }

 private:
  std::string log_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<handlers::ExtensionHandlers> handlers_;
  server::Routes routes_;
  std::unique_ptr<server::ConnectionHub> hub_;
};

}  // namespace orlan::fuzz
