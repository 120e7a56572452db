/*
 * Serves GET and HEAD requests over plain HTTP, each listener on one thread. The accept loop wraps
 * a socket in a session, which goes from Read to Handle to Write and back until an error or a
 * connection that is not kept alive closes it. A session is owned by the callback of its pending
 * operation and goes away when the last one ends. Sessions enter themselves in a list that the
 * accept loop checks against the cap; as all of this runs on the listener's thread, it needs no
 * lock.
 */
#include "admin/plain_listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <utility>
#include <thread>

#include "admin/bind_address.hpp"
#include "admin/plain_http.hpp"

namespace orlan::admin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

// A probe sends its request at once; the kubelet waits one second by default.
constexpr std::chrono::seconds kHeaderTimeout{3};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::chrono::seconds kIdleTimeout{90};  // keep-alive between scrapes
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxConnections = 64;

class PlainSession;

// The open sessions of a listener, all on its one thread: at the cap the
// session that waits for a request the longest (a kept-alive one first) is
// closed to make room, so that a probe always gets its answer.
class PlainSessions {
 public:
  std::size_t size() const { return open_.size(); }
  std::list<PlainSession*>::iterator Add(PlainSession* s) { return open_.insert(open_.end(), s); }
  void Remove(std::list<PlainSession*>::iterator it) { open_.erase(it); }
  // Closes the session that waits the longest; false when every one is answering.
  bool MakeRoom();

 private:
  // Bare pointers, not owners: a session adds itself when built and erases itself when destroyed.
  // A list keeps the other sessions' iterators valid across an erase.
  std::list<PlainSession*> open_;
};

class PlainSession : public std::enable_shared_from_this<PlainSession> {
 public:
  PlainSession(tcp::socket socket, const PlainHandler& handler, PlainSessions& sessions)
      : stream_(std::move(socket)), handler_(handler), sessions_(sessions), it_(sessions.Add(this)) {}
  ~PlainSession() { sessions_.Remove(it_); }

  // Waiting for a request (not answering one), since when, and whether it
  // answered one before.
  bool waiting() const { return waiting_; }
  std::chrono::steady_clock::time_point waiting_since() const { return waiting_since_; }
  bool kept_alive() const { return !first_; }

  void Read() {
    waiting_ = true;
    waiting_since_ = std::chrono::steady_clock::now();
    // A parser takes one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(0);  // these endpoints take no body
    stream_.expires_after(first_ ? kHeaderTimeout : kIdleTimeout);
    first_ = false;
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      // From here until the next Read() the session is answering, and MakeRoom() passes it over.
      self->waiting_ = false;
      // Both limit errors get a reply and then a close: the rest of the request is unread, so the
      // next one could not be found in the stream.
      if (ec == http::error::body_limit)
        return self->Write(PlainReply{413, "text/plain; charset=utf-8", "413 Request Entity Too Large\n"}, false);
      if (ec == http::error::header_limit) {
        return self->Write(PlainReply{431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large\n"},
                           false);
      }
      // A peer that hung up, a timeout and a read cancelled by Close() all end here. Closing twice
      // does no harm, as errors are dropped.
      if (ec) return self->Close();
      self->Handle();
    });
  }

  void Close() {
    // A closed session stays in the list until its cancelled read completes; with the flag
    // cleared, MakeRoom() does not pick it again.
    waiting_ = false;
    CloseStream(stream_);
  }

 private:
  void Handle() {
    const auto& req = parser_->get();
    head_ = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();
    if (req.method() != http::verb::get && !head_) {
      return Write(PlainReply{405, "text/plain; charset=utf-8", "405 Method Not Allowed\n"}, keep_alive);
    }
    // A view into the request that parser_ holds, valid until the next Read(). The handler gets
    // "/metrics" for "/metrics?x=1".
    std::string_view path(req.target().data(), req.target().size());
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    std::optional<PlainReply> reply;
    // An exception from the handler becomes a 500 here; otherwise it would leave the io_context's
    // run() and the client would get no answer.
    try {
      reply = handler_(path);
    } catch (const std::exception& e) {
      reply = PlainReply{500, "text/plain; charset=utf-8", fmt::format("internal error: {}\n", e.what())};
    }
    if (!reply) reply = PlainReply{404, "text/plain; charset=utf-8", "404 page not found\n"};
    Write(std::move(*reply), keep_alive);
  }

  void Write(PlainReply reply, bool keep_alive) {
    // The reply is a member because the asynchronous write uses it after this method returns.
    res_ = {};
    res_.version(11);
    res_.result(reply.status);
    res_.set(http::field::content_type, reply.content_type);
    res_.set("X-Content-Type-Options", "nosniff");
    if (reply.status == 405) res_.set(http::field::allow, "GET, HEAD");
    res_.body() = std::move(reply.body);
    res_.keep_alive(keep_alive);
    // Must come after the body is set, as it derives Content-Length from it (3 for "ok\n"), and
    // before the body is dropped for HEAD.
    res_.prepare_payload();
    if (head_) res_.body().clear();  // Content-Length still tells the size
    SendReply(shared_from_this(), stream_, res_, keep_alive, kWriteTimeout);
  }

  beast::tcp_stream stream_;
  const PlainHandler& handler_;
  PlainSessions& sessions_;
  std::list<PlainSession*>::iterator it_;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point waiting_since_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> res_;
  bool first_ = true;
  bool head_ = false;
};

bool PlainSessions::MakeRoom() {
  PlainSession* victim = nullptr;
  auto rank = [](const PlainSession* s) { return std::pair{s->kept_alive() ? 0 : 1, s->waiting_since()}; };
  for (PlainSession* s : open_) {
    if (s->waiting() && (victim == nullptr || rank(s) < rank(victim))) victim = s;
  }
  if (victim == nullptr) return false;
  // Closing only cancels the read; the entry leaves the list when that callback has run, so size()
  // can pass the cap for a moment.
  victim->Close();
  return true;
}

}  // namespace

struct PlainListener::Impl {
  // Sessions still queued in the context refer to the handler and the list:
  // the context goes before them.
  PlainHandler handler;
  log::Logger logger;
  PlainSessions sessions;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  Status Listen(std::string_view address) {
    auto hp = ParseBindAddress(address);
    if (!hp) return Fail(fmt::format("listen tcp {}: {}", address, hp.error().message()));
    return ListenOn(acceptor, address, hp->first, std::to_string(hp->second));
  }

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      // A cancelled accept or a closed acceptor ends the loop; after other errors it logs and
      // accepts again.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        // At the cap with every session answering, the new connection is closed without a reply.
        if (sessions.size() >= kMaxConnections && !sessions.MakeRoom()) {
          error_code ignored;
          socket.close(ignored);
        } else {
          // The callback that Read() registers holds the session from here on.
          std::make_shared<PlainSession>(std::move(socket), handler, sessions)->Read();
        }
      } else {
        logger.Error(Error(ec.message()), "error accepting connection");
      }
      Accept();
    });
  }
};

PlainListener::PlainListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread uses the Impl through a bare pointer, so it must be joined before impl_ is released.
// A listener that was never started has no thread to join.
PlainListener::~PlainListener() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<PlainListener>> PlainListener::Open(std::string_view address, PlainHandler handler,
                                                           log::Logger logger) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->logger = std::move(logger);
  // The socket is bound and listening before Start(), so a bad address fails here and port()
  // already works.
  if (auto s = impl->Listen(address); !s) return Fail(s.error());
  return std::unique_ptr<PlainListener>(new PlainListener(std::move(impl)));
}

void PlainListener::Start() {
  // The first accept must be queued before the thread starts, since run() returns at once when it
  // has no work.
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    // An exception from a callback leaves run(); calling it again carries on with the other
    // connections. A normal return ends the thread.
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        impl->logger.ErrorText("unexpected error on a connection", {{"error", e.what()}});
      }
    }
  });
}

int PlainListener::port() const {
  error_code ec;
  // On error the endpoint is a default one, so the result is 0.
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace orlan::admin
