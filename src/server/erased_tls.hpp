// The TLS stream with the completion handlers of its reads and writes erased.
// Beast's composed operations (a header, a body, an answer) are instantiated
// over this class, and the TLS stream's own operation (the handshake-aware
// read and write loops) once per direction, instead of once per composed
// operation, buffer type and handler: that multiplication was most of the
// HTTP/1.1 session's compile time and code size.
//
// As on any stream, at most one read and one write are in flight. Each waits
// in a block of its own that is kept for the next, so that an operation
// allocates nothing. The TLS operation completes on the stream's strand, and
// the held handler (whose executor is that strand) is called there directly.
// A write's buffers go to TLS as a list of one type (the first 64 of them:
// TLS takes at most 8 KiB of small buffers together into one record, and an
// answer's header has about ten), so that the records written stay the same.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

#include "server/connection.hpp"

namespace orlan::server {

// The completion handler of the one operation in flight in a direction.
class PendingHandler {
 public:
  PendingHandler() = default;
  PendingHandler(const PendingHandler&) = delete;
  PendingHandler& operator=(const PendingHandler&) = delete;
  ~PendingHandler() {
    Abandon();
    ::operator delete(storage_, std::align_val_t{alignof(std::max_align_t)});
  }

  template <class Handler>
  void Hold(Handler&& handler) {
    using H = std::decay_t<Handler>;
    static_assert(alignof(H) <= alignof(std::max_align_t));
    if (sizeof(H) > capacity_) {
      ::operator delete(storage_, std::align_val_t{alignof(std::max_align_t)});
      storage_ = nullptr;
      capacity_ = 0;
      storage_ = ::operator new(sizeof(H), std::align_val_t{alignof(std::max_align_t)});
      capacity_ = sizeof(H);
    }
    ::new (storage_) H(std::forward<Handler>(handler));
    complete_ = [](void* p, beast::error_code ec, std::size_t n) {
      H h(std::move(*static_cast<H*>(p)));
      static_cast<H*>(p)->~H();
      std::move(h)(ec, n);  // may end the session, and this with it
    };
    destroy_ = [](void* p) {
      H h(std::move(*static_cast<H*>(p)));
      static_cast<H*>(p)->~H();
    };
  }

  void Complete(beast::error_code ec, std::size_t n) {
    auto complete = std::exchange(complete_, nullptr);
    destroy_ = nullptr;
    complete(storage_, ec, n);
  }

  // The operation ended without completing (its io_context was destroyed):
  // the handler goes, and with it the hold it has on the session.
  void Abandon() {
    if (destroy_ == nullptr) return;
    auto destroy = std::exchange(destroy_, nullptr);
    complete_ = nullptr;
    destroy(storage_);
  }

 private:
  void* storage_ = nullptr;
  std::size_t capacity_ = 0;
  void (*complete_)(void*, beast::error_code, std::size_t) = nullptr;
  void (*destroy_)(void*) = nullptr;
};

class ErasedTls {
 public:
  using next_layer_type = TlsStream;
  using executor_type = TlsStream::executor_type;

  explicit ErasedTls(TlsStream&& stream) : tls_(std::move(stream)) {}

  executor_type get_executor() { return tls_.get_executor(); }
  TlsStream& next_layer() { return tls_; }
  const TlsStream& next_layer() const { return tls_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer first) {
          read_.Hold(std::move(handler));
          tls_.async_read_some(first, Done{&read_});
        },
        token, FirstBuffer(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          write_.Hold(std::move(handler));
          tls_.async_write_some(writing_.Assign(b), Done{&write_});
        },
        token, buffers);
  }

 private:
  // The one handler type the TLS stream's operations are instantiated with.
  struct Done {
    PendingHandler* pending;
    explicit Done(PendingHandler* p) : pending(p) {}
    Done(Done&& other) noexcept : pending(std::exchange(other.pending, nullptr)) {}
    Done& operator=(Done&&) = delete;
    ~Done() {
      if (pending != nullptr) pending->Abandon();
    }
    void operator()(beast::error_code ec, std::size_t n) { std::exchange(pending, nullptr)->Complete(ec, n); }
  };

  // TLS reads into the first buffer that is not empty.
  template <class MutableBuffers>
  static boost::asio::mutable_buffer FirstBuffer(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  // The buffers of the write in flight (their bytes stay the caller's), and
  // the sequence TLS is given: a view of them.
  struct BufferView {
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
  };
  class BufferList {
   public:
    template <class ConstBuffers>
    BufferView Assign(const ConstBuffers& buffers) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && n < list_.size(); ++it) {
        list_[n++] = boost::asio::const_buffer(*it);
      }
      return {list_.data(), list_.data() + n};
    }

   private:
    std::array<boost::asio::const_buffer, 64> list_{};
  };

  TlsStream tls_;
  PendingHandler read_;
  PendingHandler write_;
  BufferList writing_;
};

}  // namespace orlan::server
