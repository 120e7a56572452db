// The layer under TLS that can gather what one answer writes. TLS writes a
// record of at most 16 KiB at a time, each as its own send: a 54 KB answer
// costs four sends, four trips through the loopback or the NIC and as many
// wake-ups of the client. While gathering, records are kept instead of sent
// and go out together on Flush, in one write. Otherwise writes pass through.
// HTTP/1.1 answers are gathered; HTTP/2 sends its frames in 64 KiB batches,
// where gathering measured no gain.
//
// TLS itself lets one of its writes reach this layer at a time, but a read in
// progress may write too (a TLS control record) while a Flush is sending:
// such writes are kept and sent after what the Flush sends, before it
// completes, so that bytes never interleave.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

namespace orlan::server {

template <class Next>
class GatherStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  // What asio's TLS stream asks of the layer below it: the socket.
  using lowest_layer_type = typename Next::socket_type;

  // What is gathered past this is sent before more is taken, so that a large
  // answer is not held twice in memory.
  static constexpr std::size_t kMaxGathered = 256 * 1024;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Keeps what is written from now on until Flush.
  void Gather() { gathering_ = true; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const std::size_t n = boost::asio::buffer_size(b);
          if (!gathering_ && !flushing_) return next_.async_write_some(b, std::move(handler));
          if (!flushing_ && !gathered_.empty() && gathered_.size() + n > kMaxGathered) {
            // Full: what is kept goes out first, then this is kept.
            auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
            return boost::asio::async_write(
                next_, boost::asio::buffer(gathered_),
                boost::asio::bind_executor(
                    ex, [this, b, n, handler = std::move(handler)](boost::beast::error_code ec, std::size_t) mutable {
                      gathered_.clear();
                      if (!ec) Keep(gathered_, b, n);
                      std::move(handler)(ec, ec ? 0 : n);
                    }));
          }
          Keep(flushing_ ? late_ : gathered_, b, n);
          boost::asio::post(next_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, n));
        },
        token, buffers);
  }

  // Sends what was gathered in one write and stops gathering.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler) {
          gathering_ = false;
          if (gathered_.empty()) {
            return boost::asio::post(next_.get_executor(),
                                     boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}));
          }
          flushing_ = true;
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          SendGathered(boost::asio::bind_executor(ex, std::move(handler)));
        },
        token);
  }

  // Drops what was gathered (the answer failed) and stops gathering.
  void Drop() {
    gathering_ = false;
    std::string().swap(gathered_);
  }

  std::size_t gathered() const { return gathered_.size(); }

 private:
  template <class ConstBuffers>
  static void Keep(std::string& into, const ConstBuffers& b, std::size_t n) {
    const std::size_t at = into.size();
    if (at == 0) into.reserve(4 * n);  // a few full records: most answers in one allocation
    into.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(into.data() + at, n), b);
  }

  // Sends the gathered bytes, then what was written meanwhile, then completes.
  template <class Handler>
  void SendGathered(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    boost::asio::async_write(next_, boost::asio::buffer(gathered_),
                             boost::asio::bind_executor(ex, [this, handler = std::move(handler)](
                                                                boost::beast::error_code ec, std::size_t) mutable {
                               gathered_.clear();
                               if (!ec && !late_.empty()) {
                                 gathered_.swap(late_);
                                 return SendGathered(std::move(handler));
                               }
                               // An idle connection holds no answer's bytes.
                               std::string().swap(gathered_);
                               std::string().swap(late_);
                               flushing_ = false;
                               std::move(handler)(ec);
                             }));
  }

  Next next_;
  bool gathering_ = false;
  bool flushing_ = false;
  std::string gathered_;
  std::string late_;  // written while a flush was sending
};

}  // namespace orlan::server
