/*
 * Feeds hand-written HTTP messages to the request parser and checks the error it stops with, the
 * body it collects and the memory it takes from the budget. Most tests go through Feed, which cuts
 * a message into pieces as a socket might deliver them and reports how parsing ended. The budget
 * test calls the parser directly, because it has to look at the budget between two pieces and
 * while the body is still held.
 */
#include "server/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <string>

namespace orlan::server {
namespace {

namespace http = boost::beast::http;

// How feeding a message ended: ec stays clear when the parser merely ran out of input, so a
// cut-off message shows as no error with done false.
struct Outcome {
  boost::system::error_code ec;
  bool done = false;
  std::string body;
};

// Feeds the whole message to a fresh parser, in pieces of `step` bytes.
Outcome Feed(const std::string& message, MemoryBudget& budget, std::size_t step = 7,
             RequestParser::Limits limits = {1 << 20, 64 << 20}) {
  RequestParser parser(limits, budget.Open(nullptr));
  // Without eager, Beast's parser returns after the header even when body bytes are already in the
  // buffer; with it, one put goes as far as the bytes allow.
  parser.eager(true);
  Outcome out;
  std::string pending;
  for (std::size_t i = 0; i < message.size() && !out.ec && !parser.is_done(); i += step) {
    pending += message.substr(i, step);
    std::size_t used = parser.put(boost::asio::buffer(pending), out.ec);
    // need_more is no failure: the bytes not yet used stay in pending and are offered again
    // together with the next piece.
    if (out.ec == http::error::need_more) out.ec = {};
    pending.erase(0, used);
  }
  out.done = parser.is_done();
  out.body = parser.TakeBody().text;
  return out;
}

TEST(RequestParser, FieldsOfAnySizeWithinTheHeaderLimit) {
  MemoryBudget budget({1 << 20, 1 << 20, 1});
  // These all stay below the header limit of 1 << 20 (1048576) bytes; the 1100000 bytes further
  // down exceed it.
  for (std::size_t size : {65533u, 65534u, 70000u, 900000u}) {
    const std::string msg =
        "POST /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(size, 'a') + "\r\nContent-Length: 2\r\n\r\n{}";
    // Pieces of 4096 bytes spread the larger fields over many calls, about 220 for 900000 bytes,
    // so a field has to survive being cut.
    const Outcome o = Feed(msg, budget, 4096);
    EXPECT_FALSE(o.ec) << size << ": " << o.ec.message();
    EXPECT_TRUE(o.done) << size;
    EXPECT_EQ(o.body, "{}");
  }
  const std::string over = "POST /x HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
  EXPECT_EQ(Feed(over, budget, 4096).ec, http::error::header_limit);
  // A large trailer field is read and dropped.
  const std::string trailer =
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + std::string(70000, 't') +
      "\r\n\r\n";
  const Outcome t = Feed(trailer, budget, 4096);
  EXPECT_FALSE(t.ec) << t.ec.message();
  EXPECT_EQ(t.body, "{}");
}

TEST(RequestParser, TransferCodings) {
  MemoryBudget budget({1 << 20, 1 << 20, 1});
  struct Case {
    std::string headers;
    boost::system::error_code want;
  };
  // chunked must come last, exactly once and in any letter case, or the end of the body cannot be
  // known; a Content-Length beside a bad coding does not rescue it. "gzip, chunked" is framed
  // properly but uses a coding the parser does not decode, hence its separate error.
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", {}},
      {"Transfer-Encoding: Chunked\r\n", {}},
      {"Transfer-Encoding: gzip\r\n", http::error::bad_transfer_encoding},
      {"Transfer-Encoding: chunked, gzip\r\n", http::error::bad_transfer_encoding},
      {"Transfer-Encoding: chunked, chunked\r\n", http::error::bad_transfer_encoding},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", http::error::bad_transfer_encoding},
      {"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", http::error::bad_transfer_encoding},
      {"Transfer-Encoding: gzip, chunked\r\n", RequestParser::kUnsupportedCoding},
  };
  for (const auto& c : cases) {
    // The same chunked body follows each set of headers; decoded, it is "{}".
    const Outcome o = Feed("POST /x HTTP/1.1\r\n" + c.headers + "\r\n2\r\n{}\r\n0\r\n\r\n", budget);
    EXPECT_EQ(o.ec, c.want) << c.headers << o.ec.message();
    if (!c.want) {
      EXPECT_EQ(o.body, "{}") << c.headers;
    }
  }
  // HTTP/1.0 has no chunked coding, so the header is refused although the framing itself is well
  // formed.
  EXPECT_EQ(Feed("POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", budget).ec,
            http::error::bad_transfer_encoding);
}

TEST(RequestParser, BodyGrowsAgainstTheBudgetAndGivesItBack) {
  MemoryBudget budget({100, 100, 1});
  {
    // Announcing a length takes nothing; the data does.
    RequestParser parser({1 << 20, 64 << 20}, budget.Open(nullptr));
    std::string head = "POST /x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(budget.used(), 0u);
    std::string some(60, 'x');
    EXPECT_EQ(parser.put(boost::asio::buffer(some), ec), 60u);
    EXPECT_EQ(budget.used(), 60u);
    std::string more(50, 'y');
    // 60 + 50 would pass the 100 bytes of the budget; the piece is refused whole, so both the
    // budget and the body stay at 60.
    parser.put(boost::asio::buffer(more), ec);
    EXPECT_EQ(ec, RequestParser::kOverBudget);
    EXPECT_EQ(budget.used(), 60u);
    RequestBody body = parser.TakeBody();
    EXPECT_EQ(body.text.size(), 60u);
    EXPECT_EQ(budget.used(), 60u);  // the lease travels with the body
  }
  EXPECT_EQ(budget.used(), 0u);
  // A body of exactly 100 bytes fits, but only if the 60 bytes from the block above really came
  // back.
  const Outcome o = Feed("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z'), budget);
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(budget.used(), 0u);
  // The request line and Expect are kept for the session.
  RequestParser parser({1 << 20, 64 << 20}, budget.Open(nullptr));
  std::string head = "PUT /a?b HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n";
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  EXPECT_EQ(parser.method(), http::verb::put);
  EXPECT_EQ(parser.target(), "/a?b");
  // Beast packs the version as major * 10 + minor, so 11 means HTTP/1.1.
  EXPECT_EQ(parser.version(), 11u);
  EXPECT_EQ(parser.expect(), "100-continue");
}


}  // namespace
}  // namespace orlan::server
