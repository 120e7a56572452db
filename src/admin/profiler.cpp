/*
 * Serves process diagnostics over plain HTTP on one thread, which binds the address, accepts
 * connections and runs their sessions. A session reads a request, chooses the answer by path in
 * Handle, writes it and reads again when the connection is kept alive. A CPU profile is answered
 * later: the session starts the process-wide profiler and a timer, other sessions go on meanwhile,
 * and the timer's callback sends the collected file. Because binding happens on the thread, a
 * failure is logged and not returned to the caller of Start().
 */
#include "admin/profiler.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "admin/plain_http.hpp"
#include "util/error.hpp"

#if defined(ORLAN_HAVE_GPERFTOOLS)
#include <gperftools/profiler.h>
#endif

namespace orlan::admin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

// Read() sets this before each header, so it also limits how long a kept-alive connection may sit
// idle.
constexpr std::chrono::seconds kProfileHeaderTimeout{2};
constexpr std::chrono::seconds kBodyTimeout{10};
// 1,048,576 bytes; a larger body fails the read and closes the connection without a reply.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 3600;

constexpr std::string_view kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profile Descriptions:
<ul>
<li><div class=profile-name><a href="cmdline">cmdline</a>:</div> The command line invocation of the current program</li>
<li><div class=profile-name><a href="profile?seconds=30">profile</a>:</div> CPU profile in pprof format. You can specify the duration in the seconds GET parameter. After you get the profile file, use the pprof tool with the program binary to read it.</li>
<li><div class=profile-name><a href="symbol">symbol</a>:</div> Looks up the program counters listed in the request, responding with a table mapping program counter to function name.</li>
<li><div class=profile-name><a href="trace">trace</a>:</div> Not available in this program: it has no execution tracer.</li>
</ul>
</body>
</html>
)";

struct Response {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string disposition;
};

// Returns the first value of `key`, without percent-decoding: "/p?a=1&seconds=5" gives "5" for
// "seconds". A missing key and a key without "=" both give an empty string. Its one caller is
// compiled only with gperftools, hence the attribute.
[[maybe_unused]] std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
  }
  return {};
}

// Answers "0x<pc> <function>" for every address that resolves; the request
// lists addresses separated by "+" (in the body of a POST or in the query).
Response Symbol(std::string_view method, std::string_view target, const std::string& body) {
  std::string_view list;
  if (method == "POST") {
    list = body;
  } else if (auto q = target.find('?'); q != std::string_view::npos) {
    list = target.substr(q + 1);
  }
  Response r;
  // pprof only cares whether this count is zero; 1 tells it that look-up works, not how many names
  // follow.
  r.body = "num_symbols: 1\n";
  while (!list.empty()) {
    // "0x401000+0x402000" is taken as two words. The last word has no "+" after it, and empties
    // the list.
    auto plus = list.find('+');
    std::string_view word = list.substr(0, plus);
    list = plus == std::string_view::npos ? std::string_view{} : list.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    std::uintptr_t pc = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    // A word that is not wholly hexadecimal is skipped, and the rest are still answered.
    if (ec != std::errc() || ptr != word.data() + word.size()) continue;
    Dl_info info{};
    // dladdr searches the dynamic symbol tables, so a function that is not exported there may have
    // no name and is left out.
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    // Fails for names that are not mangled C++, such as those of C functions; the raw name is then
    // shown. The result comes from malloc, hence the free below, which accepts null.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    r.body += fmt::format("{:#x} {}\n", pc, status == 0 && demangled != nullptr ? demangled : info.dli_sname);
    std::free(demangled);
  }
  return r;
}

// A NUL goes between arguments and none after the last: "a" and "b" give three bytes.
std::string JoinCmdline(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += '\0';
    out += args[i];
  }
  return out;
}

// Splits "host:port"; the host may be empty or an IPv6 address in brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:6060" gives "::1" and "6060". The port stays
  // text, unchecked here, as ListenOn also takes service names.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("address {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

// One connection, kept alive by the callbacks of its pending read, write or timer. It refers to
// the server's command line, which is declared before the io_context and so outlives the sessions
// still queued in it.
class ProfilerSession : public std::enable_shared_from_this<ProfilerSession> {
 public:
  // The timer shares the stream's executor, so its callback runs on the server's thread too;
  // stream_ must be declared before timer_ for this.
  ProfilerSession(tcp::socket socket, const std::vector<std::string>& cmdline)
      : stream_(std::move(socket)), cmdline_(cmdline), timer_(stream_.get_executor()) {}

  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kProfileHeaderTimeout);
    // Header and body are read separately so that each has its own deadline: 2 seconds for the
    // header, then 10 for the body.
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->stream_.expires_after(kBodyTimeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](error_code rec, std::size_t) {
        if (rec) return self->Close();
        self->Handle();
      });
    });
  }

  void Close() { CloseStream(stream_); }

 private:
  void Handle() {
    const auto& req = parser_->get();
    // `path` is a view into this copy, so the copy must live as long as `path` is used.
    const std::string target(req.target());
    std::string_view path = target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path == "/debug/pprof/" || path == "/debug/pprof") {
      return Write(Response{200, "text/html; charset=utf-8", std::string(kIndex), {}});
    }
    if (path == "/debug/pprof/cmdline")
      return Write(Response{200, "text/plain; charset=utf-8", JoinCmdline(cmdline_), {}});
    if (path == "/debug/pprof/symbol") return Write(Symbol(std::string(req.method_string()), target, req.body()));
    if (path == "/debug/pprof/profile") return Profile(target);
    if (path == "/debug/pprof/trace") {
      return Write(Response{501,
                            "text/plain; charset=utf-8",
                            "execution traces are not available in this program; use /debug/pprof/profile for a "
                            "CPU profile\n",
                            {}});
    }
    // Must follow the exact matches above, since this prefix covers them as well.
    if (path.starts_with("/debug/pprof/"))
      return Write(Response{404, "text/plain; charset=utf-8", "Unknown profile\n", {}});
    Write(Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}});
  }

  void Profile(const std::string& target) {
#if defined(ORLAN_HAVE_GPERFTOOLS)
    int seconds = 0;
    const std::string text = QueryValue(target, "seconds");
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Missing, malformed, zero or negative values give 30 seconds, so "5s" does too; "7200" is cut
    // to 3600.
    if (ec != std::errc() || ptr != text.data() + text.size() || seconds <= 0) seconds = kDefaultProfileSeconds;
    seconds = std::min(seconds, kMaxProfileSeconds);
    const char* tmp = std::getenv("TMPDIR");
    std::string path = fmt::format("{}/orlan-cpu-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    // mkstemp creates the file and writes its name over the Xs in `path`. Only the name is needed,
    // so the descriptor is closed.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
      return Write(
          Response{500, "text/plain; charset=utf-8", "Could not enable CPU profiling: no temporary file\n", {}});
    }
    ::close(fd);
    // The process has a single CPU profiler: a request made while another profile runs gets zero
    // here, and its unused file is removed.
    if (ProfilerStart(path.c_str()) == 0) {
      ::unlink(path.c_str());
      return Write(
          Response{500, "text/plain; charset=utf-8", "Could not enable CPU profiling: profiling already in use\n", {}});
    }
    // The body's deadline no longer applies during the wait; SendReply sets a new one for the
    // write.
    stream_.expires_never();
    timer_.expires_after(std::chrono::seconds(seconds));
    // Nothing reads the socket while the timer runs, so a client that hangs up does not shorten
    // the profile. The callback keeps its own copy of the path.
    timer_.async_wait([self = shared_from_this(), path](error_code) {
      // Must come before the file is read, as stopping writes out the remaining samples and closes
      // it.
      ProfilerStop();
      std::ifstream in(path, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      ::unlink(path.c_str());
      self->Write(Response{200, "application/octet-stream", std::move(data).str(), "attachment; filename=\"profile\""});
    });
#else
    (void)target;
    Write(Response{501, "text/plain; charset=utf-8", "CPU profiling is not available in this build\n", {}});
#endif
  }

  void Write(Response r) {
    // The parser still holds the request, even after a long profile, because Read() replaces it
    // only once the reply is sent.
    const bool keep_alive = parser_->get().keep_alive();
    res_ = {};
    res_.version(11);
    res_.result(r.status);
    res_.set(http::field::content_type, r.content_type);
    res_.set("X-Content-Type-Options", "nosniff");
    if (!r.disposition.empty()) res_.set(http::field::content_disposition, r.disposition);
    res_.body() = std::move(r.body);
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    SendReply(shared_from_this(), stream_, res_, keep_alive, std::chrono::seconds(30));
  }

  beast::tcp_stream stream_;
  const std::vector<std::string>& cmdline_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

struct ProfilerServer::Impl {
  std::string address;
  std::vector<std::string> cmdline;
  log::Logger logger;
  asio::io_context ioc{1};
  // Empty until Listen() creates it on the server's thread.
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  Status Listen() {
    auto hp = SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    acceptor.emplace(ioc);
    return ListenOn(*acceptor, address, hp->first, hp->second);
  }

  void Accept() {
    acceptor->async_accept([this](error_code ec, tcp::socket socket) {
      // Only a cancelled accept ends the loop; after other errors it simply accepts again.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<ProfilerSession>(std::move(socket), cmdline)->Read();
      Accept();
    });
  }

  void Run() {
    if (auto s = Listen(); !s) {
      logger.Error(s.error(), "problem running profiler server");
      return;
    }
    // Queued before run(), which would otherwise return at once for lack of work.
    Accept();
    ioc.run();
  }
};

ProfilerServer::ProfilerServer(std::string address, std::vector<std::string> cmdline, log::Logger logger)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->cmdline = std::move(cmdline);
  impl_->logger = std::move(logger);
}

ProfilerServer::~ProfilerServer() {
  // Also works if the thread has not reached run() yet: a stopped context makes it return at once.
  // The join waits for a host look-up in progress.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void ProfilerServer::Start() {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

}  // namespace orlan::admin
