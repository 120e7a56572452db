// The HTTP/2 session fed raw bytes after the client preface: frames, HPACK,
// flow control, the header-block guard and the deadlines must never crash,
// hang or leak budget.
#include "server/http2_session.hpp"

#include <cstring>
#include <vector>

#include "support/session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orlan::fuzz::SessionHarness harness;
  // The preface is always there, so that the fuzzer spends its time on frames.
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::uint8_t> input(kPreface, kPreface + 24);
  input.insert(input.end(), data, data + size);
  harness.Run(input.data(), input.size(), [](boost::beast::tcp_stream stream, orlan::server::ConnectionHub& hub) {
    std::make_shared<orlan::server::http2::Http2Session<boost::beast::tcp_stream>>(std::move(stream), hub)->Start();
  });
  return 0;
}
