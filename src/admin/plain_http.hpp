// What the two plain-HTTP listeners (probes and metrics, profiling) share:
// opening the listening socket, and ending a response on a connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace orlan::admin {

// Opens, binds and listens on `host` and `port` with `acceptor`. An empty host
// listens on every interface (IPv6 with IPv4 mapped, IPv4 alone where IPv6 is
// missing) and then the port must be a number from 0 to 65535; a host name
// takes its first IPv4 address, else its first IPv6 one, and the port may be
// a service name. Errors read "listen tcp <address>: <cause>".
Status ListenOn(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address, std::string_view host,
                std::string_view port);

// Shuts a connection down both ways and closes it; errors are of no interest.
void CloseStream(boost::beast::tcp_stream& stream);

// Sends the prepared `res` on `stream` within `timeout`, then has the session
// read its next request when the connection is kept alive, or close it
// (Session: Read() and Close()). The session lives until the write ends.
template <class Session>
void SendReply(std::shared_ptr<Session> session, boost::beast::tcp_stream& stream,
               boost::beast::http::response<boost::beast::http::string_body>& res, bool keep_alive,
               std::chrono::steady_clock::duration timeout) {
  stream.expires_after(timeout);
  boost::beast::http::async_write(stream, res,
                                  [session = std::move(session), keep_alive](boost::beast::error_code ec, std::size_t) {
                                    if (ec || !keep_alive) return session->Close();
                                    session->Read();
                                  });
}

}  // namespace orlan::admin
