// HTTP/1.1 with Beast: one session per connection, requests in sequence.
// Every phase has its own deadline (headers, the whole body, the whole
// response, the idle wait), bodies grow against the process-wide budget as
// their data arrives, and handlers run on the handler pool, off the I/O
// threads. A template over the stream so that tests can feed raw bytes.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "server/connection.hpp"
#include "server/erased_tls.hpp"
#include "server/lingering_close.hpp"
#include "server/request_parser.hpp"

namespace orlan::server::http1 {

namespace http = beast::http;
using beast::error_code;

inline constexpr std::size_t kReadChunk = 16 * 1024;
// A refused body is answered at once; what the client still sends is read
// and dropped for a while so that it sees the answer rather than a reset.
inline constexpr std::size_t kMaxDrainBytes = 64ull << 20;
inline constexpr std::chrono::seconds kDrainTime{10};
// An unfinished chunk-size line (with its extensions) or trailer section may
// hold at most this much; a longer one is answered 400 and the connection closed.
inline constexpr std::size_t kMaxChunkFraming = 8 * 1024;
// What a connection's read buffer and answer may hold without the memory
// budget (a fixed cost of each connection, like its TLS state); a header
// grows past it against the budget in steps.
inline constexpr std::size_t kUncountedBuffer = 32 * 1024;
inline constexpr std::size_t kHeaderStep = 64 * 1024;
inline constexpr std::size_t kUncountedAnswer = 16 * 1024;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

inline bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::body_limit && ec != http::error::header_limit;
}

// Serves one connection over `Transport`: the TLS stream (behind ErasedTls) in
// the server, a plain TCP stream where tests feed raw bytes.
template <class Transport>
class Http1Session : public std::enable_shared_from_this<Http1Session<Transport>> {
  static constexpr bool kTls = std::is_same_v<Transport, ErasedTls>;
  using std::enable_shared_from_this<Http1Session<Transport>>::shared_from_this;
  using std::enable_shared_from_this<Http1Session<Transport>>::weak_from_this;

 public:
  template <class Stream>
  Http1Session(Stream&& stream, ConnectionHub& hub) : stream_(std::forward<Stream>(stream)), hub_(hub) {
    error_code ec;
    remote_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
  }

  ~Http1Session() {
    if (id_ != 0) hub_.Untrack(id_);
  }

  void Start() {
    id_ = TrackSession(hub_, shared_from_this(), remote_, slot_, account_);
    header_lease_ = BudgetLease(account_, BudgetLease::Kind::kOther);
    answer_lease_ = BudgetLease(account_, BudgetLease::Kind::kOther);
    ReadRequest();
  }


  // For the hub (see TrackSession): on the session's executor only.
  auto get_executor() { return stream_.get_executor(); }
  void Stop(bool force) { StopServing(force); }
  void Evict() { EvictIfIdle(); }
  void Preempt() { PreemptHolding(); }

 private:
  enum class State { kIdle, kReading, kServing, kClosing };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  TlsStream& Tls()
    requires kTls
  {
    return stream_.next_layer();
  }

  // A request begins: wait for its first byte (idle), then read the headers.
  void ReadRequest() {
    if (hub_.Stopping() && buffer_.size() == 0) return Close();
    parser_.emplace(RequestParser::Limits{hub_.limits().max_header_bytes, hub_.limits().max_body_bytes}, account_);
    sent_continue_ = false;
    if (buffer_.size() > 0) return ReadHeader();
    state_ = State::kIdle;
    slot_->Set(ConnectionSlot::Phase::kIdle);
    phase_ = first_request_ ? Closed::kHeaderTimeout : Closed::kCount;
    Lowest().expires_after(first_request_ ? hub_.limits().header_timeout : hub_.limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->OnFirstByte(ec, n); });
  }

  void OnFirstByte(error_code ec, std::size_t n) {
    // The wait for a next request was cancelled by a graceful stop.
    if (ec == asio::error::operation_aborted && closing_requested_) return Close();
    if (ec) return Fail(ec, "error reading request");
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    request_started_ = std::chrono::steady_clock::now();  // its first byte is in
    state_ = State::kReading;
    if (slot_) slot_->Set(ConnectionSlot::Phase::kBusy);
    first_request_ = false;
    phase_ = Closed::kHeaderTimeout;
    Lowest().expires_after(hub_.limits().header_timeout);  // for the whole header, not per read
    ContinueHeader();
  }

  // The buffer may grow only as far as the memory budget has granted.
  void ContinueHeader() {
    buffer_.max_size(std::max(kUncountedBuffer + header_lease_.taken(), buffer_.size()));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec == http::error::buffer_overflow) {
      if (header_lease_.Grow(kHeaderStep)) return ContinueHeader();
      ec = RequestParser::kOverBudget;
    }
    // The header is read: its bytes are consumed, the buffer shrinks back.
    if (buffer_.capacity() > kUncountedBuffer) buffer_.shrink_to_fit();
    header_lease_.Release();
    if (preempted_ && ec == asio::error::operation_aborted) ec = RequestParser::kOverBudget;
    if (ec == RequestParser::kOverBudget) {
      hub_.NoteClosed(Closed::kMemoryBudget, remote_);
      return WriteReply(Reply{503, kTextPlain, "503 Service Unavailable: server busy, retry later"}, false, false);
    }
    // Also known when the header ended in an error (a body over the limit).
    route_ = parser_->target_known() ? hub_.routes().Find(parser_->target()) : nullptr;
    if (ec == http::error::body_limit) return BodyRefused(kBodyTooLarge);
    if (ec == http::error::header_limit) {
      hub_.NoteClosed(Closed::kHeaderTooLarge, remote_);
      return WriteReply(Reply{431, kTextPlain, "431 Request Header Fields Too Large"}, false, false);
    }
    if (ec == RequestParser::kUnsupportedCoding) {
      hub_.NoteClosed(Closed::kBadRequest, remote_);
      return WriteReply(Reply{501, kTextPlain, "501 Not Implemented: unsupported transfer coding"}, false, false);
    }
    if (IsParseError(ec)) {
      hub_.NoteClosed(Closed::kBadRequest, remote_);
      return WriteReply(Reply{400, kTextPlain, "400 Bad Request"}, false, false);
    }
    if (ec) return Fail(ec, "error reading request");
    body_deadline_ = std::chrono::steady_clock::now() + hub_.limits().body_timeout;
    if (!parser_->is_done() && beast::iequals(parser_->expect(), "100-continue") && parser_->version() >= 11) {
      // The client waits for this before it sends the body.
      continue_.version(11);
      continue_.result(http::status::continue_);
      sent_continue_ = true;
      phase_ = Closed::kWriteTimeout;
      Lowest().expires_after(hub_.limits().write_timeout);
      return http::async_write(stream_, continue_, [self = shared_from_this()](error_code wec, std::size_t) {
        if (wec) return self->Fail(wec, "error writing response");
        self->body_deadline_ = std::chrono::steady_clock::now() + self->hub_.limits().body_timeout;
        self->ReadBody();
      });
    }
    ReadBody();
  }

  // The body is read piece by piece, all of it within the body deadline.
  void ReadBody() {
    if (parser_->is_done()) return ServeRequest();
    // Chunk data is taken as it arrives; what stays in the buffer is framing
    // that is not complete yet, and that is bounded.
    if (parser_->chunked()) buffer_.max_size(std::max(kMaxChunkFraming, buffer_.size()));
    phase_ = Closed::kBodyTimeout;
    Lowest().expires_at(body_deadline_);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (preempted_ && ec == asio::error::operation_aborted) {
      // Ended to make room for others: answered, and the connection closed.
      hub_.NoteClosed(Closed::kMemoryBudget, remote_);
      Reply reply =
          route_ != nullptr ? ServeReadError(*route_, BodyBudgetText(hub_.budget().limits().bodies)) : NotFound();
      return WriteReply(std::move(reply), false, false);
    }
    if (ec == http::error::body_limit) return BodyRefused(kBodyTooLarge);
    if (ec == http::error::buffer_overflow) {
      hub_.NoteClosed(Closed::kBadRequest, remote_);
      return WriteReply(Reply{400, kTextPlain, "400 Bad Request"}, false, false);
    }
    if (ec == RequestParser::kOverBudget) {
      hub_.NoteClosed(Closed::kBodyBudget, remote_);
      return BodyRefused(BodyBudgetText(hub_.budget().limits().bodies));
    }
    if (IsParseError(ec)) {
      // A malformed body (a broken chunked encoding, say) cannot be read.
      Reply reply = route_ != nullptr ? ServeReadError(*route_, ec.message()) : NotFound();
      return WriteReply(std::move(reply), false, false);
    }
    if (ec) return Fail(ec, "error reading request");
    ReadBody();
  }

  // Answers a request whose body is not read (over the limit or the budget).
  void BodyRefused(std::string_view cause) {
    Reply reply = route_ != nullptr ? ServeReadError(*route_, cause) : NotFound();
    // With "Expect: 100-continue" unanswered the client sends no body at all.
    const bool client_waits = beast::iequals(parser_->expect(), "100-continue") && !sent_continue_;
    WriteReply(std::move(reply), false, !client_waits);
  }

  // The request is complete: its handler runs on the handler pool and the
  // answer comes back to this connection's strand.
  void ServeRequest() {
    state_ = State::kServing;
    head_ = parser_->method() == http::verb::head;
    version_ = parser_->version();
    keep_alive_ = parser_->keep_alive();
    if (route_ == nullptr) return FinishRequest(NotFound());
    if (route_->inline_serve) return FinishRequest(server::ServeRequest(*route_, hub_.context(), {}));
    RequestBody body = parser_->TakeBody();
    parser_.reset();
    asio::post(hub_.pool(), [self = shared_from_this(), body = std::move(body)]() mutable {
      Reply reply = server::ServeRequest(*self->route_, self->hub_.context(), body.text);
      body = {};  // the body and its share of the budget go before the answer is written
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->FinishRequest(std::move(reply)); });
    });
  }

  void FinishRequest(Reply reply) {
    // During shutdown the answer closes the connection.
    WriteReply(std::move(reply), keep_alive_ && !hub_.Stopping() && !closing_requested_, false);
  }

  void WriteReply(Reply reply, bool keep_alive, bool drain_after) {
    state_ = State::kServing;
    buffer_.max_size(std::numeric_limits<std::size_t>::max());
    if (parser_) {
      if (parser_->is_header_done()) version_ = parser_->version();
      parser_.reset();  // frees the request body before the answer goes out
    }
    const bool head = head_;
    head_ = false;
    res_ = {};
    res_.version(version_ == 10 ? 10 : 11);
    res_.result(reply.status);
    res_.set(http::field::content_type, reply.content_type);
    res_.body() = std::move(reply.body);
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    if (head) res_.body().clear();  // Content-Length still tells the size
    // An answer waiting for its client is held against the budget; one that
    // cannot be ends the connection.
    if (res_.body().size() > kUncountedAnswer && (preempted_ || !answer_lease_.Grow(res_.body().size()))) {
      hub_.NoteClosed(Closed::kMemoryBudget, remote_);
      res_ = {};
      return Close();
    }
    writing_answer_ = true;
    phase_ = Closed::kWriteTimeout;
    Lowest().expires_after(hub_.limits().write_timeout);
    // The answer's TLS records are gathered and sent in one write.
    if constexpr (kTls) Tls().next_layer().Gather();
    http::async_write(stream_, res_, [self = shared_from_this(), keep_alive, drain_after](error_code ec, std::size_t) {
      self->OnEncrypted(ec, keep_alive, drain_after);
    });
  }

  void OnEncrypted(error_code ec, bool keep_alive, bool drain_after) {
    if constexpr (kTls) {
      auto& gather = Tls().next_layer();
      if (ec) {
        gather.Drop();
        return OnWritten(ec, keep_alive, drain_after);
      }
      return gather.async_flush([self = shared_from_this(), keep_alive, drain_after](error_code fec) {
        self->OnWritten(fec, keep_alive, drain_after);
      });
    }
    OnWritten(ec, keep_alive, drain_after);
  }

  void OnWritten(error_code ec, bool keep_alive, bool drain_after) {
    res_ = {};
    writing_answer_ = false;
    answer_lease_.Release();
    version_ = 11;
    if (ec) return Fail(ec, "error writing response");
    if (route_ != nullptr && route_->stats != nullptr) {
      route_->stats->ObserveRoundTrip(std::chrono::steady_clock::now() - request_started_);
    }
    if (drain_after) {
      drain_until_ = std::chrono::steady_clock::now() + kDrainTime;
      drained_ = buffer_.size();
      buffer_.consume(buffer_.size());
      return Drain();
    }
    if (!keep_alive) return CloseNotify();
    ReadRequest();
  }

  void Drain() {
    const auto now = std::chrono::steady_clock::now();
    if (drained_ >= kMaxDrainBytes || now >= drain_until_) return Close();
    phase_ = Closed::kCount;
    Lowest().expires_at(drain_until_);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->drained_ += n;
      self->Drain();
    });
  }

  // Graceful shutdown: a busy connection closes after its answer; an idle one
  // at once, unless the next request is already arriving: that one is read and
  // answered with "Connection: close". The idle wait is cancelled rather than
  // the socket closed, so that a read that has already completed (its handler
  // still queued behind this one) is answered too.
  void StopServing(bool force) {
    closing_requested_ = true;
    if (force) return Close();
    if (state_ != State::kIdle) return;
    error_code ec;
    bool arriving = buffer_.size() > 0 || Lowest().socket().available(ec) > 0;
    if constexpr (kTls) arriving = arriving || SSL_pending(Tls().native_handle()) > 0;
    if (!arriving) Lowest().cancel();
  }

  // The memory budget asks the connection to end what it holds: a header or
  // body being read is refused (the read is cancelled and answered as busy),
  // an answer being written is dropped with the connection; an answer being
  // made finds the budget closed to it and closes the connection then.
  void PreemptHolding() {
    if (state_ == State::kClosing) return;
    preempted_ = true;
    if (state_ == State::kReading) {
      Lowest().cancel();
    } else if (writing_answer_) {
      hub_.NoteClosed(Closed::kMemoryBudget, remote_);
      Close();
    }
  }

  // Makes room at the connection cap: closes the connection unless a request
  // began meanwhile.
  void EvictIfIdle() {
    if (state_ != State::kIdle) return;
    closing_requested_ = true;
    Close();
  }

  // After an answer that ends the connection: the client still sending its
  // request reads the answer instead of a reset.
  void CloseNotify() {
    state_ = State::kClosing;
    phase_ = Closed::kCount;
    if constexpr (kTls) {
      LingeringClose(shared_from_this(), Tls());
    } else {
      LingeringClose(shared_from_this(), stream_);
    }
  }

  void Close() {
    state_ = State::kClosing;
    error_code ec;
    Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  void Fail(error_code ec, std::string_view what) {
    if (ec == beast::error::timeout && phase_ != Closed::kCount) hub_.NoteClosed(phase_, remote_);
    LogIoError(hub_.logger(), ec, what, remote_);
    Close();
  }

  OpenConnection open_{Protocol::kHttp1};
  Transport stream_;
  ConnectionHub& hub_;
  asio::ip::tcp::endpoint remote_;
  std::uint64_t id_ = 0;
  std::shared_ptr<ConnectionSlot> slot_;
  std::shared_ptr<BudgetAccount> account_;
  BudgetLease header_lease_;  // header bytes past the uncounted buffer
  BudgetLease answer_lease_;  // the answer being written
  bool preempted_ = false;
  bool writing_answer_ = false;
  State state_ = State::kIdle;
  Closed phase_ = Closed::kCount;  // what a timeout now means (kCount: an ordinary end)
  bool first_request_ = true;
  bool sent_continue_ = false;
  bool head_ = false;
  bool keep_alive_ = false;
  bool closing_requested_ = false;
  unsigned version_ = 11;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  const Route* route_ = nullptr;
  std::chrono::steady_clock::time_point request_started_{};
  std::chrono::steady_clock::time_point body_deadline_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point drain_until_;
};

}  // namespace orlan::server::http1
