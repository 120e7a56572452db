#include "server/http1_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <string>
#include <vector>

namespace orlan::server::http1 {
namespace {

// The pieces a serializer gives, one write at a time, as texts.
template <class Body>
std::vector<std::string> Writes(http::response<Body>& res) {
  std::vector<std::string> out;
  http::serializer<false, Body> sr(res);
  error_code ec;
  while (!sr.is_done()) {
    std::string piece;
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b = *it;
        piece.append(static_cast<const char*>(b.data()), b.size());
      }
    });
    EXPECT_FALSE(ec);
    sr.consume(piece.size());
    out.push_back(std::move(piece));
  }
  return out;
}

template <class Body>
http::response<Body> Response(std::string body, bool keep_alive) {
  http::response<Body> res;
  res.version(11);
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// The answer's bytes are those of a plain string body; a large answer's first
// write carries the header and as much of the body as fits one TLS record.
TEST(ResponseBodyTest, TheHeaderSharesTheFirstRecordWithTheBody) {
  for (const std::size_t size : {0, 1, 100, 15 * 1024, 16 * 1024, 54 * 1024, 200 * 1024}) {
    for (const bool keep_alive : {true, false}) {
      std::string body(size, 'x');
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
      auto plain = Response<http::string_body>(body, keep_alive);
      auto split = Response<ResponseBody>(body, keep_alive);
      const auto pieces = Writes(split);
      EXPECT_EQ(Join(pieces), Join(Writes(plain))) << size;
      ASSERT_FALSE(pieces.empty());
      EXPECT_LE(pieces.front().size(), 16u * 1024) << size;
      const std::size_t header = pieces.front().find("\r\n\r\n") + 4;
      EXPECT_EQ(pieces.front().size() - header, std::min(size, ResponseBody::kFirstPiece)) << size;
    }
  }
}

}  // namespace
}  // namespace orlan::server::http1
