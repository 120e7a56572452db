// The HTTP/1.1 session fed raw bytes: requests, pipelining, chunked bodies,
// Expect, limits and malformed input must never crash, hang or leak budget.
#include "server/http1_session.hpp"

#include "support/session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orlan::fuzz::SessionHarness harness;
  harness.Run(data, size, [](boost::beast::tcp_stream stream, orlan::server::ConnectionHub& hub) {
    std::make_shared<orlan::server::http1::Http1Session<boost::beast::tcp_stream>>(std::move(stream), hub)->Start();
  });
  return 0;
}
