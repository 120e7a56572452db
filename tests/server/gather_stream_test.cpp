#include "server/gather_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <string>
#include <thread>
#include <vector>

namespace orlan::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::beast::error_code;

// A gathering stream over a loopback connection, and the peer's socket.
class GatherStreamTest : public ::testing::Test {
 protected:
  GatherStreamTest() : stream_(io_), peer_(io_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    stream_.next_layer().socket().connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
  }

  // Starts one write of `piece`, which sets `done` once it completed whole.
  void StartWrite(const std::string& piece, bool& done) {
    stream_.async_write_some(asio::buffer(piece), [&piece, &done](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, piece.size());
      done = true;
    });
  }

  // Writes `pieces` one write at a time, as TLS writes its records.
  void WritePieces(const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      bool done = false;
      StartWrite(piece, done);
      io_.restart();
      io_.run();
      ASSERT_TRUE(done);
    }
  }

  void Flush() {
    bool done = false;
    stream_.async_flush([&](error_code ec) {
      EXPECT_FALSE(ec);
      done = true;
    });
    io_.restart();
    io_.run();
    ASSERT_TRUE(done);
  }

  std::string Receive(std::size_t n) {
    std::string got(n, '\0');
    asio::read(peer_, asio::buffer(got));
    return got;
  }

  // Reads `n` bytes on another thread, so that large sends never wait for
  // a peer that is not reading.
  std::thread Receiver(std::size_t n, std::string& into) {
    return std::thread([this, n, &into] { into = Receive(n); });
  }

  asio::io_context io_;
  GatherStream<boost::beast::tcp_stream> stream_;
  tcp::socket peer_;
};

std::vector<std::string> Pieces(std::size_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
  return out;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

TEST_F(GatherStreamTest, GatheredPiecesLeaveTogetherOnFlush) {
  const auto pieces = Pieces(4, 16 * 1024);
  stream_.Gather();
  WritePieces(pieces);
  EXPECT_EQ(stream_.gathered(), 64u * 1024);
  EXPECT_EQ(peer_.available(), 0u);  // nothing sent yet
  std::string received;
  std::thread receiver = Receiver(64 * 1024, received);
  Flush();
  receiver.join();
  EXPECT_EQ(stream_.gathered(), 0u);
  EXPECT_EQ(received, Joined(pieces));

  // After the flush, writes pass through again.
  WritePieces({"after"});
  EXPECT_EQ(stream_.gathered(), 0u);
  EXPECT_EQ(Receive(5), "after");
}

TEST_F(GatherStreamTest, AnAnswerPastTheBoundIsSentAsItGoes) {
  const auto pieces = Pieces(40, 16 * 1024);  // 640 KiB
  std::string received;
  std::thread receiver = Receiver(pieces.size() * 16 * 1024, received);
  stream_.Gather();
  for (const auto& piece : pieces) {
    WritePieces({piece});
    EXPECT_LE(stream_.gathered(), GatherStream<boost::beast::tcp_stream>::kMaxGathered);
  }
  EXPECT_LT(stream_.gathered(), 640u * 1024);  // the rest went out before the flush
  Flush();
  receiver.join();
  EXPECT_EQ(received, Joined(pieces));
}

// A write that arrives while a flush is sending (a TLS control record from a
// read in progress) goes out after the flushed bytes, never between them.
TEST_F(GatherStreamTest, AWriteDuringAFlushFollowsIt) {
  const std::string answer(200 * 1024, 'a');
  const std::string control = "control record";
  std::string received;
  std::thread receiver = Receiver(answer.size() + control.size(), received);
  stream_.Gather();
  WritePieces({answer});
  bool flushed = false;
  bool written = false;
  stream_.async_flush([&](error_code ec) {
    EXPECT_FALSE(ec);
    EXPECT_TRUE(written);
    flushed = true;
  });
  StartWrite(control, written);
  io_.restart();
  io_.run();
  receiver.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(received, answer + control);
  EXPECT_EQ(stream_.gathered(), 0u);
}

TEST_F(GatherStreamTest, DroppedPiecesAreNeverSent) {
  stream_.Gather();
  WritePieces({"lost"});
  stream_.Drop();
  EXPECT_EQ(stream_.gathered(), 0u);
  WritePieces({"kept"});
  Flush();  // nothing gathered: completes at once
  EXPECT_EQ(Receive(4), "kept");
  EXPECT_EQ(peer_.available(), 0u);
}

}  // namespace
}  // namespace orlan::server
