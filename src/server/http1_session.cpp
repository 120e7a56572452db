// HTTP/1.1 over TLS with Beast: one session per connection, requests in
// sequence, each read bounded by the header and body limits and its timeout.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>

#include "server/connection.hpp"

namespace orlan::server {
namespace {

namespace http = beast::http;
using beast::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
// A body over the limit is answered at once; what the client still sends is read
// and dropped for a while so that it sees the answer rather than a reset.
constexpr std::size_t kMaxDrainBytes = 64ull << 20;
constexpr std::chrono::seconds kDrainTime{10};
constexpr std::chrono::seconds kCloseNotifyTime{2};

bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::body_limit && ec != http::error::header_limit;
}

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(TlsStream stream, ConnectionHub& hub) : stream_(std::move(stream)), hub_(hub) {
    error_code ec;
    remote_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
  }

  ~Http1Session() {
    if (id_ != 0) hub_.Untrack(id_);
  }

  void Start() {
    std::weak_ptr<Http1Session> weak = weak_from_this();
    id_ = hub_.Track([weak](bool force) {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self, force] { self->Stop(force); });
      }
    });
    ReadRequest();
  }

 private:
  enum class State { kIdle, kReading, kServing, kClosing };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // A request begins: wait for its first byte (idle), then read the headers.
  void ReadRequest() {
    if (hub_.Stopping()) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(hub_.limits().max_header_bytes));
    parser_->body_limit(hub_.limits().max_body_bytes);
    sent_continue_ = false;
    if (buffer_.size() > 0) return ReadHeader();
    state_ = State::kIdle;
    Lowest().expires_after(first_request_ ? hub_.limits().header_timeout : hub_.limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->OnFirstByte(ec, n); });
  }

  void OnFirstByte(error_code ec, std::size_t n) {
    if (ec) return Fail(ec, "error reading request");
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    state_ = State::kReading;
    first_request_ = false;
    Lowest().expires_after(hub_.limits().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    // Also known when the header ended in an error (a body over the limit).
    route_ = hub_.routes().Find(parser_->get().target());
    if (ec == http::error::body_limit) return BodyTooLarge();
    if (ec == http::error::header_limit) {
      return WriteReply(Reply{431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"}, false, false);
    }
    if (IsParseError(ec)) return WriteReply(Reply{400, "text/plain; charset=utf-8", "400 Bad Request"}, false, false);
    if (ec) return Fail(ec, "error reading request");
    const auto expect = parser_->get()[http::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue") && parser_->get().version() >= 11) {
      // The client waits for this before it sends the body.
      continue_.version(11);
      continue_.result(http::status::continue_);
      Lowest().expires_after(hub_.limits().idle_timeout);
      sent_continue_ = true;
      return http::async_write(stream_, continue_, [self = shared_from_this()](error_code wec, std::size_t) {
        if (wec) return self->Fail(wec, "error writing response");
        self->ReadBody();
      });
    }
    ReadBody();
  }

  // The body is read piece by piece, each piece within the idle timeout.
  void ReadBody() {
    if (parser_->is_done()) return ServeRequest();
    Lowest().expires_after(hub_.limits().idle_timeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (ec == http::error::body_limit) return BodyTooLarge();
    if (IsParseError(ec)) {
      // A malformed body (a broken chunked encoding, say) cannot be read.
      Reply reply = route_ != nullptr ? ServeReadError(*route_, ec.message()) : NotFound();
      return WriteReply(std::move(reply), false, false);
    }
    if (ec) return Fail(ec, "error reading request");
    ReadBody();
  }

  void BodyTooLarge() {
    Reply reply = route_ != nullptr ? ServeReadError(*route_, kBodyTooLarge) : NotFound();
    // With "Expect: 100-continue" unanswered the client sends no body at all.
    const bool client_waits = beast::iequals(parser_->get()[http::field::expect], "100-continue") && !sent_continue_;
    WriteReply(std::move(reply), false, !client_waits);
  }

  void ServeRequest() {
    state_ = State::kServing;
    auto& req = parser_->get();
    Reply reply = route_ != nullptr ? server::ServeRequest(*route_, hub_.context(), req.body()) : NotFound();
    const bool keep_alive = req.keep_alive() && !hub_.Stopping();
    head_ = req.method() == http::verb::head;
    WriteReply(std::move(reply), keep_alive, false);
  }

  void WriteReply(Reply reply, bool keep_alive, bool drain_after) {
    state_ = State::kServing;
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    const bool head = head_;
    head_ = false;
    parser_.reset();  // frees the request body before the answer goes out
    res_ = {};
    res_.version(version == 10 ? 10 : 11);
    res_.result(reply.status);
    res_.set(http::field::content_type, reply.content_type);
    res_.body() = std::move(reply.body);
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    if (head) res_.body().clear();  // Content-Length still tells the size
    Lowest().expires_after(hub_.limits().idle_timeout);
    http::async_write(stream_, res_,
                      [self = shared_from_this(), keep_alive, drain_after](error_code ec, std::size_t) {
                        self->OnWritten(ec, keep_alive, drain_after);
                      });
  }

  void OnWritten(error_code ec, bool keep_alive, bool drain_after) {
    res_ = {};
    if (ec) return Fail(ec, "error writing response");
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
    Lowest().expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(drain_until_ - now));
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->drained_ += n;
      self->Drain();
    });
  }

  // Graceful shutdown: an idle connection closes now, a busy one after its answer.
  void Stop(bool force) {
    if (force || state_ == State::kIdle) Close();
  }

  void CloseNotify() {
    state_ = State::kClosing;
    Lowest().expires_after(kCloseNotifyTime);
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->Close(); });
  }

  void Close() {
    state_ = State::kClosing;
    error_code ec;
    Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  void Fail(error_code ec, std::string_view what) {
    LogIoError(hub_.logger(), ec, what, remote_);
    Close();
  }

  TlsStream stream_;
  ConnectionHub& hub_;
  asio::ip::tcp::endpoint remote_;
  std::uint64_t id_ = 0;
  State state_ = State::kIdle;
  bool first_request_ = true;
  bool sent_continue_ = false;
  bool head_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point drain_until_;
};

}  // namespace

void StartHttp1(TlsStream stream, ConnectionHub& hub) {
  std::make_shared<Http1Session>(std::move(stream), hub)->Start();
}

}  // namespace orlan::server
