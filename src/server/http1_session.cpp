/*
 * Runs HTTP/1.1 over an established TLS stream.
 */
#include "server/http1_session.hpp"

namespace orlan::server {

void StartHttp1(TlsStream stream, ConnectionHub& hub) {
  // Pending I/O handlers keep the session alive.
  std::make_shared<http1::Http1Session<ErasedTls>>(std::move(stream), hub)->Start();
}

}  // namespace orlan::server
