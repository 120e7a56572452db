/*
 * Opens listening sockets and closes connections for the plain-HTTP servers. ListenOn picks one
 * endpoint, from a bare port or by resolving the host, then takes the acceptor through open,
 * options, bind and listen, and reports the first step that fails.
 */
#include "admin/plain_http.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

namespace orlan::admin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Status ListenOn(tcp::acceptor& acceptor, std::string_view address, std::string_view host, std::string_view port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (host.empty()) {
    int n = 0;
    auto [ptr, pec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The number must use up the whole text: "80a" stops at the "a" and fails, and "70000" parses
    // but is out of range.
    if (pec != std::errc() || ptr != port.data() + port.size() || n < 0 || n > 65535) {
      return Fail(fmt::format("listen tcp {}: unknown port", address));
    }
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(n));
    dual_stack = true;
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(host, port, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: {}", address, ec.message()));
    // IPv4 first, as a name such as "localhost" resolves to both.
    std::optional<tcp::endpoint> v4, v6;
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4() && !v4) v4 = r.endpoint();
      if (r.endpoint().address().is_v6() && !v6) v6 = r.endpoint();
    }
    if (!v4 && !v6) return Fail(fmt::format("listen tcp {}: no such host", address));
    endpoint = v4 ? *v4 : *v6;
  }
  acceptor.open(endpoint.protocol(), ec);
  // Without IPv6 the same port is opened on IPv4, and clearing dual_stack skips the IPv6-only
  // option below.
  if (ec && dual_stack) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    dual_stack = false;
  }
  // Each step runs only while `ec` is clear, so a later success cannot hide an earlier error.
  if (!ec && dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: {}", address, ec.message()));
  return Ok();
}

// The shutdown may fail because the peer has already gone; the close still follows and cancels
// pending operations.
void CloseStream(boost::beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

}  // namespace orlan::admin
