// Opening a plain TCP listener on a "host:port" address, shared by the probe
// and metrics listener and the profiling listener.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "util/error.hpp"

namespace orlan::server {

// Opens, binds and listens on `host` and `port` with `acceptor`. An empty host
// listens on every interface (IPv6 with IPv4 mapped, IPv4 alone where IPv6 is
// missing) and then the port must be a number from 0 to 65535; a host name
// takes its first IPv4 address, else its first IPv6 one, and the port may be
// a service name. Errors read "listen tcp <address>: <cause>".
Status ListenOn(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address, std::string_view host,
                std::string_view port);

}  // namespace orlan::server
