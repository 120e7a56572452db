// HTTP/2: nghttp2 does the framing, HPACK and flow control; this file
// moves bytes between it and the TLS stream. All nghttp2 calls run on the
// connection's strand; each complete request is handed to the handler pool
// and its answer posted back to the strand, so the streams of one connection
// are served in parallel. A one-second tick enforces the deadlines: the idle
// connection, the request of each stream (whole and between frames), the
// answer of each stream and every write. A template over the
// stream so that tests can feed raw bytes.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "server/connection.hpp"
#include "server/h2_guard.hpp"
#include "server/lingering_close.hpp"

namespace orlan::server::http2 {

using beast::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kReadBuffer = 32 * 1024;
inline constexpr std::size_t kWriteBatch = 64 * 1024;
inline constexpr std::uint32_t kMaxConcurrentStreams = 250;
// Flow-control windows at most these, and never more than a connection's
// share of the budget for bodies: a client cannot send more before the
// server has read it than the budget lets it hold.
inline constexpr std::int32_t kStreamWindow = 1 << 20;
inline constexpr std::int32_t kConnectionWindow = 16 << 20;
inline constexpr std::int32_t kMinWindow = 64 << 10;
inline constexpr std::chrono::seconds kTick{1};
// CONTINUATION frames of one header block: enough for the header limit in
// frames of the smallest size (16 KiB).
inline constexpr std::size_t kMaxContinuations = 72;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

struct Stream {
  std::string method;
  std::string path;
  RequestBody body;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool body_too_large = false;
  bool over_budget = false;
  bool dispatched = false;  // the request is complete (or refused)
  bool responded = false;   // the answer is submitted
  bool reset = false;       // we reset the stream
  Clock::time_point opened;
  Clock::time_point last_frame;
  Clock::time_point answer_due;
  // The hook whose round trip is timed once the answer is sent (null: none).
  HookStats* stats = nullptr;
  // The answer while it is being sent, and its share of the budget.
  Reply reply;
  BudgetLease answer;
  std::size_t sent = 0;
};

// Serves one connection over `Transport`: the TLS stream in the server, a plain
// TCP stream where tests feed raw bytes.
template <class Transport>
class Http2Session : public std::enable_shared_from_this<Http2Session<Transport>> {
  using std::enable_shared_from_this<Http2Session<Transport>>::shared_from_this;
  using std::enable_shared_from_this<Http2Session<Transport>>::weak_from_this;

 public:
  Http2Session(Transport stream, ConnectionHub& hub)
      : stream_(std::move(stream)),
        hub_(hub),
        tick_(stream_.get_executor()),
        guard_(H2HeaderGuard::Limits{65536, hub.limits().max_header_bytes + 4096, kMaxContinuations}) {
    error_code ec;
    remote_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
  }

  ~Http2Session() {
    if (h2_ != nullptr) nghttp2_session_del(h2_);
    if (id_ != 0) hub_.Untrack(id_);
  }

  void Start() {
    id_ = TrackSession(hub_, shared_from_this(), remote_, slot_, account_);
    header_lease_ = BudgetLease(account_, BudgetLease::Kind::kOther);
    if (!InitSession()) return Close();
    // The tick guards the connection from here on, not per-read timeouts.
    beast::get_lowest_layer(stream_).expires_never();
    idle_since_ = Clock::now();
    idle_limit_ = hub_.limits().header_timeout;  // the client preface is due like request headers
    Tick();
    if (hub_.Stopping()) Stop(false);
    Flush();
    Read();
  }


  // For the hub (see TrackSession): on the session's executor only.
  auto get_executor() { return stream_.get_executor(); }
  void Stop(bool force) { StopServing(force); }
  void Evict() { EvictIfIdle(); }
  void Preempt() { PreemptHolding(); }

 private:
  bool InitSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_max_continuations(options, kMaxContinuations);
    const int rv = nghttp2_session_server_new2(&h2_, cbs, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(std::min(kStreamWindow, ConnectionWindow()))},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(hub_.limits().max_header_bytes)},
    };
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, ConnectionWindow());
    return true;
  }

  std::int32_t ConnectionWindow() const {
    const std::size_t share = hub_.budget().body_share();
    return static_cast<std::int32_t>(
        std::clamp<std::size_t>(share, kMinWindow, static_cast<std::size_t>(kConnectionWindow)));
  }

  static Http2Session& Self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  // Runs a callback body; no exception may cross nghttp2's C frames. One that
  // escapes ends the connection (nghttp2 then says GOAWAY).
  template <class F>
  static int Guarded(void* user_data, F&& body) {
    try {
      return body(Self(user_data));
    } catch (const std::exception& e) {
      Self(user_data).Unexpected(e.what());
    } catch (...) {
      Self(user_data).Unexpected("unknown");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return Guarded(user_data, [frame](Http2Session& self) {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto s = std::make_unique<Stream>();
        s->opened = s->last_frame = Clock::now();
        s->body.lease = BudgetLease(self.account_, BudgetLease::Kind::kBody);
        self.streams_.emplace(frame->hd.stream_id, std::move(s));
        self.idle_since_.reset();
        if (self.slot_) self.slot_->Set(ConnectionSlot::Phase::kBusy);
      }
      return 0;
    });
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    return Guarded(user_data, [=](Http2Session& self) {
      Stream* s = self.Find(frame->hd.stream_id);
      if (s == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST || s->headers_too_large) return 0;
      // Counted as the header list size of the HTTP/2 settings.
      s->header_bytes += namelen + valuelen + 32;
      if (s->header_bytes > self.hub_.limits().max_header_bytes) {
        s->headers_too_large = true;
        s->method.clear();
        s->path.clear();
        return 0;
      }
      const std::string_view n(reinterpret_cast<const char*>(name), namelen);
      const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        s->method = v;
      } else if (n == ":path") {
        s->path = v;
      } else if (n == "content-length") {
        // The length reserves nothing: the body grows with its data.
        std::size_t length = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        if (ec == std::errc() && p == v.data() + v.size() && length > self.hub_.limits().max_body_bytes) {
          s->body_too_large = true;
        }
      }
      return 0;
    });
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    return Guarded(user_data, [=](Http2Session& self) {
      Stream* s = self.Find(stream_id);
      if (s == nullptr) return 0;
      s->last_frame = Clock::now();
      // A refused body is read and dropped.
      if (s->dispatched || s->body_too_large || s->over_budget) return 0;
      if (s->body.text.size() + len > self.hub_.limits().max_body_bytes) {
        s->body_too_large = true;
      } else if (!s->body.lease.Grow(len)) {
        s->over_budget = true;
        self.hub_.NoteClosed(Closed::kBodyBudget, self.remote_);
      } else {
        s->body.text.append(reinterpret_cast<const char*>(data), len);
        return 0;
      }
      s->body = {};
      return 0;
    });
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return Guarded(user_data, [frame](Http2Session& self) {
      const std::int32_t id = frame->hd.stream_id;
      Stream* s = id != 0 ? self.Find(id) : nullptr;
      if (s == nullptr) return 0;
      s->last_frame = Clock::now();
      if (frame->hd.type == NGHTTP2_HEADERS && s->headers_too_large && !s->dispatched) {
        // Refused as soon as the headers are in; a body that follows is dropped.
        s->dispatched = true;
        self.hub_.NoteClosed(Closed::kHeaderTooLarge, self.remote_);
        self.Respond(id, Reply{431, kTextPlain, "431 Request Header Fields Too Large"});
        return 0;
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        self.OnRequest(id);
      }
      return 0;
    });
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    return Guarded(user_data, [stream_id, error_code](Http2Session& self) {
      // Closed with the last frame of the answer handed to the connection.
      if (Stream* s = self.Find(stream_id);
          s != nullptr && s->stats != nullptr && s->responded && !s->reset && error_code == NGHTTP2_NO_ERROR) {
        s->stats->ObserveRoundTrip(Clock::now() - s->opened);
      }
      self.streams_.erase(stream_id);
      if (self.streams_.empty()) {
        self.idle_since_ = Clock::now();
        if (self.slot_) self.slot_->Set(ConnectionSlot::Phase::kIdle);
      }
      return 0;
    });
  }

  // The request of a stream is complete: answer it here when that is cheap,
  // otherwise run its handler on the pool.
  void OnRequest(std::int32_t id) {
    Stream* s = Find(id);
    if (s == nullptr || s->dispatched) return;
    s->dispatched = true;
    const Route* route = hub_.routes().Find(s->path);
    if (route == nullptr) return Respond(id, NotFound());
    s->stats = route->stats;
    if (s->body_too_large) return Respond(id, ServeReadError(*route, kBodyTooLarge));
    if (s->over_budget) return Respond(id, ServeReadError(*route, BodyBudgetText(hub_.budget().limits().bodies)));
    if (route->inline_serve) return Respond(id, ServeRequest(*route, hub_.context(), {}));
    asio::post(hub_.pool(), [self = shared_from_this(), id, route, body = std::move(s->body)]() mutable {
      Reply reply = ServeRequest(*route, self->hub_.context(), body.text);
      body = {};  // the body and its share of the budget go before the answer is sent
      asio::post(self->stream_.get_executor(), [self, id, reply = std::move(reply)]() mutable {
        self->Respond(id, std::move(reply));
        self->Flush();
      });
    });
  }

  static ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->reset) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the answer was dropped
    const std::size_t n = std::min(length, s->reply.body.size() - s->sent);
    std::memcpy(buf, s->reply.body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Respond(std::int32_t id, Reply reply) {
    Stream* s = Find(id);
    if (s == nullptr || s->reset || closed_) return;  // the stream is gone meanwhile
    s->reply = std::move(reply);
    s->responded = true;
    // An answer waiting for its client is held against the budget; one that
    // cannot be resets its stream.
    s->answer = BudgetLease(account_, BudgetLease::Kind::kOther);
    if (!s->answer.Grow(s->reply.body.size())) {
      hub_.NoteClosed(Closed::kMemoryBudget, remote_);
      s->reset = true;
      s->reply = {};
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return;
    }
    s->answer_due = Clock::now() + hub_.limits().write_timeout;
    const std::string status = std::to_string(s->reply.status);
    const std::string length = std::to_string(s->reply.body.size());
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {nv(":status", status), nv("content-type", s->reply.content_type),
                                  nv("content-length", length)};
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = &ReadReply;
    const bool body = s->method != "HEAD" && !s->reply.body.empty();
    nghttp2_submit_response(h2_, id, headers, std::size(headers), body ? &provider : nullptr);
  }

  void Read() {
    reading_ = true;
    stream_.async_read_some(asio::buffer(read_buf_),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, std::size_t n) {
    reading_ = false;
    if (finishing_ && !closed_) return Linger();
    if (closed_) return;
    if (ec) return Fail(ec, "error reading request");
    in_.clear();
    if (guard_.Feed(read_buf_.data(), n, in_) == H2HeaderGuard::Verdict::kRefused) {
      hub_.NoteClosed(Closed::kHeaderTooLarge, remote_);
      BlockRefused(NGHTTP2_COMPRESSION_ERROR, "request header block over the server's limits");
    }
    // An unfinished header block is held against the budget, and is due
    // like request headers.
    if (!header_lease_.Resize(guard_.held_bytes()) && guard_.RefuseHeld()) {
      header_lease_.Release();
      hub_.NoteClosed(Closed::kMemoryBudget, remote_);
      BlockRefused(NGHTTP2_ENHANCE_YOUR_CALM, "server busy: request header block over the memory budget");
    }
    if (!guard_.holding_block()) {
      block_since_.reset();
    } else if (!block_since_) {
      block_since_ = Clock::now();
    }
    const ssize_t rv = in_.empty() ? 0 : nghttp2_session_mem_recv(h2_, in_.data(), in_.size());
    if (in_.capacity() > 2 * kReadBuffer) std::vector<std::uint8_t>().swap(in_);
    if (rv < 0) {
      // nghttp2 has queued its GOAWAY (or gets one now); it goes out before the close.
      hub_.NoteClosed(Closed::kProtocolError, remote_);
      hub_.logger().InfoV(2, "closing HTTP/2 connection after a protocol error",
                          {{"error", nghttp2_strerror(int(rv))}});
      nghttp2_session_terminate_session(
          h2_, rv == NGHTTP2_ERR_CALLBACK_FAILURE ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_PROTOCOL_ERROR);
      reading_stopped_ = true;
      return Flush();
    }
    if (idle_limit_ == hub_.limits().header_timeout) idle_limit_ = hub_.limits().idle_timeout;  // preface in
    Flush();
    if (!closed_ && nghttp2_session_want_read(h2_) != 0) Read();
  }

  // A header block never reaches nghttp2: the streams accepted so far are
  // finished, later ones are refused, then the connection closes.
  void BlockRefused(std::uint32_t code, std::string_view why) {
    block_since_.reset();
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), code,
                          reinterpret_cast<const uint8_t*>(why.data()), why.size());
    goaway_sent_ = true;
  }

  // Sends whatever nghttp2 has queued; closes the connection once nghttp2
  // neither wants to read nor to write (after GOAWAY and the last stream).
  void Flush() {
    if (writing_ || closed_ || finishing_) return;
    while (write_buf_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      write_buf_.insert(write_buf_.end(), data, data + n);
    }
    if (write_buf_.empty()) {
      if ((reading_stopped_ || nghttp2_session_want_read(h2_) == 0) && nghttp2_session_want_write(h2_) == 0) {
        Finish();
      }
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    asio::async_write(stream_, asio::buffer(write_buf_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      self->write_buf_.clear();
      if (self->write_buf_.capacity() > 4 * kWriteBatch) std::vector<std::uint8_t>().swap(self->write_buf_);
      if (ec) return self->Fail(ec, "error writing response");
      self->Flush();
    });
  }

  // Once a second: the deadlines of the connection and of its streams.
  void Tick() {
    tick_.expires_after(kTick);
    tick_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      self->Check(Clock::now());
      if (!self->closed_) self->Tick();
    });
  }

  void Check(Clock::time_point now) {
    const auto& limits = hub_.limits();
    if (writing_ && now - write_started_ >= limits.write_timeout) {
      // The client takes no data: nothing more can be said on this connection.
      hub_.NoteClosed(Closed::kWriteTimeout, remote_);
      return Close();
    }
    if (block_since_ && now - *block_since_ >= limits.header_timeout) {
      // A header block that does not end: like request headers not in time.
      hub_.NoteClosed(Closed::kHeaderTimeout, remote_);
      guard_.RefuseHeld();
      header_lease_.Release();
      BlockRefused(NGHTTP2_NO_ERROR, "request header block not received in time");
      reading_stopped_ = true;
      return Flush();
    }
    if (idle_since_ && now - *idle_since_ >= idle_limit_) {
      if (idle_limit_ == limits.header_timeout) hub_.NoteClosed(Closed::kHeaderTimeout, remote_);
      idle_since_.reset();
      if (!goaway_sent_) {
        goaway_sent_ = true;
        nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
      }
      reading_stopped_ = true;
      return Flush();
    }
    for (auto& [id, s] : streams_) {
      if (s->reset) continue;
      std::optional<Closed> why;
      if (!s->dispatched && now - s->opened >= limits.body_timeout) {
        why = Closed::kBodyTimeout;
      } else if (!s->dispatched && now - s->last_frame >= limits.stream_idle_timeout) {
        why = Closed::kStreamIdle;
      } else if (s->responded && now >= s->answer_due) {
        why = Closed::kWriteTimeout;
      }
      if (!why) continue;
      s->reset = true;
      s->body = {};
      hub_.NoteClosed(*why, remote_);
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    Flush();
  }

  // The memory budget asks the connection to end what it holds: every stream
  // with a request or an answer under way is reset (a request not handled
  // yet as refused, so that the client may retry it), and an unfinished
  // header block is refused. The connection itself goes on.
  void PreemptHolding() {
    if (closed_ || finishing_) return;
    bool ended = false;
    for (auto& [id, s] : streams_) {
      if (s->reset) continue;
      const bool handled = s->dispatched;
      s->reset = true;
      s->body = {};
      s->reply = {};
      s->answer.Release();
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, handled ? NGHTTP2_CANCEL : NGHTTP2_REFUSED_STREAM);
      ended = true;
    }
    if (guard_.RefuseHeld()) {
      header_lease_.Release();
      BlockRefused(NGHTTP2_ENHANCE_YOUR_CALM, "server busy: request header block over the memory budget");
      ended = true;
    }
    if (ended) hub_.NoteClosed(Closed::kMemoryBudget, remote_);
    Flush();
  }

  // Makes room at the connection cap: unless a stream opened meanwhile, says
  // GOAWAY and closes once it is sent.
  void EvictIfIdle() {
    if (closed_ || !streams_.empty()) return;
    if (!goaway_sent_) {
      goaway_sent_ = true;
      nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
    }
    reading_stopped_ = true;
    Flush();
  }

  // Graceful: GOAWAY, finish the open streams, then close. Forced: close now.
  void StopServing(bool force) {
    if (closed_) return;
    if (force) return Close();
    if (!goaway_sent_) {
      goaway_sent_ = true;
      nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    Flush();
  }

  // Everything is said (the last answers, the GOAWAY): a lingering close, once
  // the read in progress (if any) has ended.
  void Finish() {
    if (closed_ || finishing_) return;
    finishing_ = true;
    tick_.cancel();
    if (!reading_) return Linger();
    beast::get_lowest_layer(stream_).socket().cancel();
  }

  void Linger() {
    closed_ = true;
    LingeringClose(shared_from_this(), stream_);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    tick_.cancel();
    error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close();
  }

  void Unexpected(std::string_view what) {
    hub_.NoteClosed(Closed::kUnexpected, remote_);
    hub_.logger().ErrorText("unexpected error on HTTP/2 connection", {{"error", what}});
  }

  void Fail(error_code ec, std::string_view what) {
    LogIoError(hub_.logger(), ec, what, remote_);
    Close();
  }

  OpenConnection open_{Protocol::kHttp2};
  Transport stream_;
  ConnectionHub& hub_;
  asio::ip::tcp::endpoint remote_;
  std::uint64_t id_ = 0;
  std::shared_ptr<ConnectionSlot> slot_;
  std::shared_ptr<BudgetAccount> account_;
  BudgetLease header_lease_;  // the header block the guard holds
  std::optional<Clock::time_point> block_since_;  // since when it holds one
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<uint8_t, kReadBuffer> read_buf_{};
  std::vector<uint8_t> in_;  // what the header guard lets through to nghttp2
  std::vector<uint8_t> write_buf_;
  bool writing_ = false;
  bool reading_ = false;    // a read is in progress
  bool finishing_ = false;  // ending with a lingering close
  bool closed_ = false;
  bool goaway_sent_ = false;
  bool reading_stopped_ = false;
  Clock::time_point write_started_;
  asio::steady_timer tick_;
  std::optional<Clock::time_point> idle_since_;
  Clock::duration idle_limit_{};
  H2HeaderGuard guard_;
};

}  // namespace orlan::server::http2
