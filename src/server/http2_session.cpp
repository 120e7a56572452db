/*
 * Runs HTTP/2 over an established TLS stream.
 */
#include "server/http2_session.hpp"

namespace orlan::server {

void StartHttp2(TlsStream stream, ConnectionHub& hub) {
  // Start calls shared_from_this, so a shared_ptr must own the session.
  std::make_shared<http2::Http2Session<TlsStream>>(std::move(stream), hub)->Start();
}

}  // namespace orlan::server
