// HTTP/2 over TLS: nghttp2 does the framing, HPACK and flow control; this file
// moves bytes between it and the TLS stream. All nghttp2 calls run on the
// connection's strand; each complete request is handed to the thread pool and
// its answer posted back to the strand, so the streams of one connection are
// served in parallel.
#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "server/connection.hpp"

namespace orlan::server {
namespace {

using beast::error_code;

constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// Request bodies that one connection may hold at once (being received or being
// handled). Streams carry up to 64 MiB each; without this, 250 of them could
// make one client hold gigabytes. A body that would pass it fails like one over
// the limit.
constexpr std::size_t kConnectionBodyBudget = 256ull << 20;

struct Stream {
  std::string method;
  std::string path;
  std::string body;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool body_too_large = false;
  bool dispatched = false;
  // The answer while it is being sent.
  Reply reply;
  std::size_t sent = 0;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(TlsStream stream, ConnectionHub& hub)
      : stream_(std::move(stream)), hub_(hub), idle_timer_(stream_.get_executor()) {
    error_code ec;
    remote_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
  }

  ~Http2Session() {
    if (h2_ != nullptr) nghttp2_session_del(h2_);
    if (id_ != 0) hub_.Untrack(id_);
  }

  void Start() {
    std::weak_ptr<Http2Session> weak = weak_from_this();
    id_ = hub_.Track([weak](bool force) {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self, force] { self->Stop(force); });
      }
    });
    if (!InitSession()) return Close();
    // The idle timer guards the connection from here on, not per-read timeouts.
    beast::get_lowest_layer(stream_).expires_never();
    idle_since_ = std::chrono::steady_clock::now();
    idle_limit_ = hub_.limits().header_timeout;  // the client preface is due like request headers
    ArmIdleTimer(idle_limit_);
    if (hub_.Stopping()) Stop(false);
    Flush();
    Read();
  }

 private:
  bool InitSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    const int rv = nghttp2_session_server_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(hub_.limits().max_header_bytes)},
    };
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  static Http2Session& Self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& self = Self(user_data);
      self.streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>());
      self.idle_since_.reset();
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    auto& self = Self(user_data);
    Stream* s = self.Find(frame->hd.stream_id);
    if (s == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Counted as the header list size of the HTTP/2 settings.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self.hub_.limits().max_header_bytes) {
      s->headers_too_large = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == "content-length") {
      std::size_t length = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec == std::errc() && p == v.data() + v.size()) {
        if (length > self.hub_.limits().max_body_bytes) {
          s->body_too_large = true;
        } else {
          s->body.reserve(length);
        }
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    auto& self = Self(user_data);
    Stream* s = self.Find(stream_id);
    if (s == nullptr || s->body_too_large) return 0;  // an oversized body is read and dropped
    if (s->body.size() + len > self.hub_.limits().max_body_bytes ||
        self.held_body_bytes_ + len > kConnectionBodyBudget) {
      s->body_too_large = true;
      self.held_body_bytes_ -= s->body.size();
      std::string().swap(s->body);
      return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
    self.held_body_bytes_ += len;
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Self(user_data).OnRequest(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& self = Self(user_data);
    if (Stream* s = self.Find(stream_id)) self.held_body_bytes_ -= s->body.size();  // not handed to a handler
    self.streams_.erase(stream_id);
    if (self.streams_.empty()) self.idle_since_ = std::chrono::steady_clock::now();
    return 0;
  }

  // The request of a stream is complete: answer it here when that is cheap,
  // otherwise run its handler on the pool.
  void OnRequest(std::int32_t id) {
    Stream* s = Find(id);
    if (s == nullptr || s->dispatched) return;
    s->dispatched = true;
    if (s->headers_too_large) {
      return Respond(id, Reply{431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"});
    }
    const Route* route = hub_.routes().Find(s->path);
    if (route == nullptr) return Respond(id, NotFound());
    if (s->body_too_large) return Respond(id, ServeReadError(*route, kBodyTooLarge));
    std::string body = std::move(s->body);
    s->body.clear();  // counted as held until the handler is done with it
    asio::post(hub_.pool(), [self = shared_from_this(), id, route, body = std::move(body)]() mutable {
      Reply reply = ServeRequest(*route, self->hub_.context(), body);
      const std::size_t held = body.size();
      std::string().swap(body);
      asio::post(self->stream_.get_executor(), [self, id, held, reply = std::move(reply)]() mutable {
        self->held_body_bytes_ -= held;
        self->Respond(id, std::move(reply));
        self->Flush();
      });
    });
  }

  static ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->reply.body.size() - s->sent);
    std::memcpy(buf, s->reply.body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Respond(std::int32_t id, Reply reply) {
    Stream* s = Find(id);
    if (s == nullptr) return;  // the client reset the stream meanwhile
    s->reply = std::move(reply);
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
    stream_.async_read_some(asio::buffer(read_buf_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(error_code ec, std::size_t n) {
    if (ec) return Fail(ec, "error reading request");
    const ssize_t rv = nghttp2_session_mem_recv(h2_, read_buf_.data(), n);
    if (rv < 0) {
      hub_.logger().InfoV(2, "closing HTTP/2 connection after a protocol error", {{"error", nghttp2_strerror(int(rv))}});
      return Close();
    }
    idle_limit_ = hub_.limits().idle_timeout;  // the preface arrived
    Flush();
    if (!closed_ && nghttp2_session_want_read(h2_) != 0) Read();
  }

  // Sends whatever nghttp2 has queued; closes the connection once nghttp2
  // neither wants to read nor to write (after GOAWAY and the last stream).
  void Flush() {
    if (writing_ || closed_) return;
    while (write_buf_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      write_buf_.insert(write_buf_.end(), data, data + n);
    }
    if (write_buf_.empty()) {
      if (nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0) Close();
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(write_buf_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      self->write_buf_.clear();
      if (ec) return self->Fail(ec, "error writing response");
      self->Flush();
    });
  }

  // Closes the connection when it had no open stream for the whole idle limit.
  void ArmIdleTimer(std::chrono::steady_clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      const auto now = std::chrono::steady_clock::now();
      if (self->idle_since_ && now - *self->idle_since_ >= self->idle_limit_) {
        nghttp2_session_terminate_session(self->h2_, NGHTTP2_NO_ERROR);
        self->Flush();
        return;
      }
      self->ArmIdleTimer(self->idle_since_ ? *self->idle_since_ + self->idle_limit_ - now : self->idle_limit_);
    });
  }

  // Graceful: GOAWAY, finish the open streams, then close. Forced: close now.
  void Stop(bool force) {
    if (closed_) return;
    if (force) return Close();
    if (!goaway_sent_) {
      goaway_sent_ = true;
      nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    Flush();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_timer_.cancel();
    error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close();
  }

  void Fail(error_code ec, std::string_view what) {
    LogIoError(hub_.logger(), ec, what, remote_);
    Close();
  }

  TlsStream stream_;
  ConnectionHub& hub_;
  asio::ip::tcp::endpoint remote_;
  std::uint64_t id_ = 0;
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t held_body_bytes_ = 0;  // bodies of this connection in memory
  std::array<uint8_t, kReadBuffer> read_buf_{};
  std::vector<uint8_t> write_buf_;
  bool writing_ = false;
  bool closed_ = false;
  bool goaway_sent_ = false;
  asio::steady_timer idle_timer_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  std::chrono::steady_clock::duration idle_limit_{};
};

}  // namespace

void StartHttp2(TlsStream stream, ConnectionHub& hub) {
  std::make_shared<Http2Session>(std::move(stream), hub)->Start();
}

}  // namespace orlan::server
