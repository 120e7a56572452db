// Load generator for the fleet runs of bench/load.sh: GeneratePatches requests
// whose bodies go round robin over a set, over HTTP/2 (h2load sends one body
// only). Talks to 127.0.0.1 only.
//
//   orlan-loadgen dump DIR            writes the fleet's bodies as DIR/0.json ...
//   orlan-loadgen h2 PORT PATH N C M [fleet|one]
//                                     N requests over C connections with M
//                                     streams each; prints "requests N ok K
//                                     seconds S rps R"
//
// The certificate is not checked: the server under test is the one load.sh
// started on the loopback interface with a throw-away certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet.hpp"

namespace {

// What the connection threads have in common. main fills the plain fields before it starts the
// threads and they only read them after that; the counters are atomic because every connection
// updates them.
struct Shared {
  const std::vector<std::string>* bodies;
  std::string path;
  std::string authority;
  std::atomic<long> next{0};  // the next request to start, over all connections
  long total = 0;
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
};

// One request in flight. Submit allocates it and hands it to nghttp2 as both body source and
// stream user data, so it must stay at its address until OnClose deletes it.
struct Stream {
  const std::string* body = nullptr;
  std::size_t sent = 0;
  int status = 0;
};

// One TLS connection driven by one thread: Run moves bytes between the socket and the nghttp2
// session, whose callbacks fill request bodies, record statuses and start the next request.
class Connection {
 public:
  Connection(Shared& shared, SSL_CTX* ctx, int port, int streams) : shared_(shared), streams_(streams) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    // The server name extension takes host names, not IP literals, so this differs from the
    // authority.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
    // Connect and handshake run blocking; from here on Run relies on SSL_read returning WANT_READ
    // to leave its read loop.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_session_client_new(&session_, cb, this);
    // The session keeps its own copy of the callbacks.
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1 << 24)};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    // The setting above gives each stream a 16 MiB receive window but leaves the connection's
    // window alone; stream 0 means the connection, raised here to 64 MiB.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 26);
  }
  // SSL_set_fd does not hand over ownership of the socket, so it is closed separately, last.
  ~Connection() {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    close(fd_);
  }

  // Starts up to streams_ requests; OnClose replaces each finished one, so open_ reaches 0 only
  // when no numbers are left to claim.
  void Run() {
    for (int i = 0; i < streams_; ++i) Submit();
    while (open_ > 0) {
      if (!Flush()) return;
      // POLLOUT is asked for only while bytes wait in out_; an idle socket is nearly always
      // writable and poll would return at once.
      pollfd p{fd_, static_cast<short>(POLLIN | (out_.size() > out_at_ ? POLLOUT : 0)), 0};
      // Bytes already decrypted inside OpenSSL are invisible to poll, so it is skipped when there
      // are some. A timeout just goes round the loop again.
      if (SSL_pending(ssl_) == 0) poll(&p, 1, 10000);
      char buf[65536];
      for (;;) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
          const int e = SSL_get_error(ssl_, n);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          return;
        }
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) return;
      }
    }
  }

 private:
  // Claims the next number across all connections. With a total of 10, number 9 is the last one
  // sent and 10 returns; with 1,000 bodies, request 1000 sends body 0 again.
  void Submit() {
    const long n = shared_.next.fetch_add(1);
    if (n >= shared_.total) return;
    auto* s = new Stream{&(*shared_.bodies)[static_cast<std::size_t>(n) % shared_.bodies->size()]};
    const std::string length = std::to_string(s->body->size());
    auto nv = [](const char* name, const std::string& value) {
      // Without the NO_COPY flags nghttp2 copies name and value, so the local strings may go when
      // Submit returns.
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string method = "POST", scheme = "https", type = "application/json";
    const nghttp2_nv headers[] = {nv(":method", method),        nv(":scheme", scheme),
                                  nv(":authority", shared_.authority), nv(":path", shared_.path),
                                  nv("content-type", type),     nv("content-length", length)};
    nghttp2_data_provider data{};
    data.source.ptr = s;
    data.read_callback = ReadBody;
    if (nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &data, s) < 0) {
      // No stream exists, so OnClose will not run for it.
      delete s;
      return;
    }
    ++open_;
  }

  // Moves what the session wants to send into out_ and writes it.
  bool Flush() {
    for (;;) {
      // New frames are fetched only once out_ is fully written, so a retried SSL_write sees the
      // same pointer and length, as OpenSSL requires by default.
      if (out_at_ == out_.size()) {
        out_.clear();
        out_at_ = 0;
        const uint8_t* data = nullptr;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out_.append(reinterpret_cast<const char*>(data), n);
        if (n < 0) return false;
        if (out_.empty()) return true;
      }
      const int w = SSL_write(ssl_, out_.data() + out_at_, static_cast<int>(out_.size() - out_at_));
      if (w <= 0) {
        const int e = SSL_get_error(ssl_, w);
        // True here means the socket is full for now; the rest stays in out_ for the next call.
        return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
      }
      out_at_ += static_cast<std::size_t>(w);
    }
  }

  // Copies the next piece of the body and sets EOF with its last byte. For 40000 bytes and a
  // length of 16384 the calls give 16384, 16384 and 7232.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->body->size() - s->sent);
    std::memcpy(buf, s->body->data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || namelen != 7 || std::memcmp(name, ":status", 7) != 0) return 0;
    if (auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id))) {
      // An interim 1xx status is overwritten by the final one.
      s->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  // Runs inside nghttp2 calls on the connection's own thread. A request is ok only with status 200
  // and no stream error; the replacement is queued here and written by a later Flush.
  static int OnClose(nghttp2_session* session, int32_t id, uint32_t error, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (s == nullptr) return 0;
    (s->status == 200 && error == 0 ? c->shared_.ok : c->shared_.failed).fetch_add(1);
    delete s;
    --c->open_;
    c->Submit();
    return 0;
  }

  Shared& shared_;
  int streams_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  int open_ = 0;
  std::string out_;
  // Start of the unwritten part of out_.
  std::size_t out_at_ = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: orlan-loadgen dump DIR | h2 PORT PATH N CONNECTIONS STREAMS [fleet|one]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string base = orlan::bench::RealisticBodyText();
  const std::string mode = argv[1];
  if (mode == "dump" && argc == 3) {
    const auto bodies = orlan::bench::FleetBodies(base);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      std::ofstream(std::string(argv[2]) + "/" + std::to_string(i) + ".json") << bodies[i];
    }
    return 0;
  }
  if (mode != "h2" || argc < 7) return Usage();
  const int port = std::atoi(argv[2]);
  // Left out means fleet; any word other than "fleet" selects the single body.
  const bool fleet = argc < 8 || std::string(argv[7]) == "fleet";
  const std::vector<std::string> bodies = fleet ? orlan::bench::FleetBodies(base) : std::vector<std::string>{base};
  Shared shared;
  shared.bodies = &bodies;
  shared.path = argv[3];
  shared.authority = "127.0.0.1:" + std::string(argv[2]);
  shared.total = std::atol(argv[4]);
  const int connections = std::atoi(argv[5]);
  const int streams = std::atoi(argv[6]);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // ALPN entries are length-prefixed: 2, then the two bytes of "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);

  // Taken before the threads start, so connecting and handshakes count in the seconds.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      // An exception leaving a thread would end the process. A connection that fails to set up has
      // claimed no request numbers, so the others can still send them all.
      try {
        Connection c(shared, ctx, port, streams);
        c.Run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection failed: %s\n", e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SSL_CTX_free(ctx);
  std::printf("requests %ld ok %ld failed %ld seconds %.3f rps %.0f\n", shared.total, shared.ok.load(),
              shared.failed.load(), seconds, static_cast<double>(shared.ok.load()) / seconds);
  // Compared with the total rather than with failed, so requests that never finished also give
  // exit status 1.
  return shared.ok.load() == shared.total ? 0 : 1;
}
