// The end of a connection that delivers what was written: the TLS
// close-notify goes out without waiting for the client's, the socket is shut
// for writing, and what the client still sends is read and dropped until it
// closes or a short bound passes; only then is the socket closed. Closing at
// once would make the kernel answer bytes still arriving with a reset, which
// drops the answers and the GOAWAY that the client has not read yet.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "server/connection.hpp"

namespace orlan::server {

inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::size_t kMaxLingerBytes = 4ull << 20;

namespace detail {

// Reads and drops until the client closes, the byte bound or the deadline.
template <class Owner>
void LingerRead(std::shared_ptr<Owner> owner, beast::tcp_stream& lowest,
                std::shared_ptr<std::array<char, 4096>> scratch, std::size_t dropped) {
  lowest.async_read_some(boost::asio::buffer(*scratch),
                         [owner = std::move(owner), &lowest, scratch, dropped](beast::error_code ec, std::size_t n) {
                           if (ec || dropped + n >= kMaxLingerBytes) {
                             beast::error_code ignored;
                             lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                             lowest.close();
                             return;
                           }
                           LingerRead(std::move(owner), lowest, std::move(scratch), dropped + n);
                         });
}

template <class Owner>
void ShutWriteAndLinger(std::shared_ptr<Owner> owner, beast::tcp_stream& lowest) {
  beast::error_code ec;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    lowest.close();
    return;
  }
  LingerRead(std::move(owner), lowest, std::make_shared<std::array<char, 4096>>(), 0);
}

}  // namespace detail

// Ends `stream` as above. No other read or write may be in progress on it.
// `owner` (the session) is kept alive until the socket is closed.
template <class Owner, class Transport>
void LingeringClose(std::shared_ptr<Owner> owner, Transport& stream) {
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kLingerTime);  // for the whole of it
  if constexpr (std::is_same_v<Transport, TlsStream>) {
    // As if the client's close-notify were in: the shutdown sends ours and
    // completes without reading.
    SSL_set_shutdown(stream.native_handle(), SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    stream.async_shutdown([owner = std::move(owner), &lowest](beast::error_code ec) mutable {
      if (ec && ec != boost::asio::ssl::error::stream_truncated) {
        lowest.close();
        return;
      }
      detail::ShutWriteAndLinger(std::move(owner), lowest);
    });
  } else {
    detail::ShutWriteAndLinger(std::move(owner), lowest);
  }
}

}  // namespace orlan::server
