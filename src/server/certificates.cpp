#include "server/certificates.hpp"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/metrics.hpp"

namespace orlan::server {

struct KeyPair {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // intermediates after the leaf
  EVP_PKEY* key = nullptr;
  ~KeyPair() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

// The text of OpenSSL's most recent error, clearing the queue.
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return std::move(out).str();
}

Result<std::shared_ptr<const KeyPair>> ParsePair(const std::string& cert_pem, const std::string& key_pem) {
  auto pair = std::make_shared<KeyPair>();
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                  BIO_free);
    pair->leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (pair->leaf == nullptr) return Fail(OpenSslError("tls: failed to find any PEM data in certificate input"));
    pair->chain = sk_X509_new_null();
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(pair->chain, extra);
    ERR_clear_error();  // the end of the input reads as an error
  }
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                  BIO_free);
    pair->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (pair->key == nullptr) return Fail(OpenSslError("tls: failed to find any PEM data in key input"));
  }
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    return Fail(OpenSslError("tls: private key does not match public key"));
  }
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

// The leaf's notAfter in seconds since the epoch (0 when it cannot be read).
double NotAfterSeconds(const X509* leaf) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return 0;
  return static_cast<double>(timegm(&tm));
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int CertificateCallback(SSL* ssl, void* arg) {
  auto pair = static_cast<CertificateStore*>(arg)->Current();
  if (!pair) return 0;
  return SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Server preference: h2 first, then HTTP/1.1. Without a common protocol the
  // handshake goes on without ALPN and the connection speaks HTTP/1.1.
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

CertificateStore::CertificateStore(std::string cert_path, std::string key_path, log::Logger logger)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)), logger_(std::move(logger)) {}

CertificateStore::~CertificateStore() = default;

Status CertificateStore::Load() {
  auto r = Reload();
  if (!r) {
    Stats().certificate_reload_failures.fetch_add(1, std::memory_order_relaxed);
    return Fail(r.error());
  }
  if (*r) Stats().certificate_reloads.fetch_add(1, std::memory_order_relaxed);
  return Ok();
}

Result<bool> CertificateStore::Reload() {
  auto cert = ReadFile(cert_path_);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_path_);
  if (!key) return Fail(key.error());
  {
    std::lock_guard lock(mu_);
    if (current_ && *cert == loaded_cert_pem_ && *key == loaded_key_pem_) return false;
  }
  auto pair = ParsePair(*cert, *key);
  if (!pair) return Fail(pair.error());
  const double not_after = NotAfterSeconds((*pair)->leaf);
  std::lock_guard lock(mu_);
  current_ = std::move(*pair);
  loaded_cert_pem_ = std::move(*cert);
  loaded_key_pem_ = std::move(*key);
  Stats().certificate_not_after.store(not_after, std::memory_order_relaxed);
  Stats().certificate_loaded_at.store(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
  return true;
}

std::shared_ptr<const KeyPair> CertificateStore::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string CertificateStore::Fingerprint() const {
  auto pair = Current();
  if (!pair) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(pair->leaf, EVP_sha256(), md, &n);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02X}", md[i]);
  return hex;
}

void CertificateStore::Watch(std::stop_token stop, std::chrono::milliseconds period) {
  // Declared before on_stop so that it is closed after on_stop is gone: a stop
  // requested on another thread may still be writing to it until then.
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  } wake_fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  const int wake = wake_fd.fd;
  std::stop_callback on_stop(stop, [wake] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  // The directory is watched, not the files: rotations usually replace files
  // (or a symlink to a new directory) rather than rewrite them.
  const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify >= 0) {
    constexpr uint32_t kEvents =
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB;
    const std::string cert_dir = DirOf(cert_path_);
    const std::string key_dir = DirOf(key_path_);
    inotify_add_watch(notify, cert_dir.c_str(), kEvents);
    if (key_dir != cert_dir) inotify_add_watch(notify, key_dir.c_str(), kEvents);
  }

  auto reload = [this] {
    auto r = Reload();
    if (!r) {
      Stats().certificate_reload_failures.fetch_add(1, std::memory_order_relaxed);
      logger_.Error(r.error(), "failed read certificate");
    } else if (*r) {
      Stats().certificate_reloads.fetch_add(1, std::memory_order_relaxed);
      logger_.Info("Updated current TLS certificate");
    }
  };

  auto next_tick = std::chrono::steady_clock::now() + period;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      reload();
      // The same tick hands heap pages freed after a burst of requests back to
      // the system, so resident memory falls back to its idle level.
      malloc_trim(0);
      next_tick = now + period;
      continue;
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {notify, POLLIN, 0}};
    const int timeout =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count()) + 1;
    const int n = ::poll(fds, notify >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      // Let a writer finish the pair of files, then drain the events and read once.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      char buf[4096];
      while (::read(notify, buf, sizeof buf) > 0) {
      }
      if (!stop.stop_requested()) reload();
    }
  }
  if (notify >= 0) ::close(notify);
}

Result<std::unique_ptr<boost::asio::ssl::context>> MakeServerContext(CertificateStore& store) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Fail(OpenSslError("setting the minimum TLS version"));
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2: forward secrecy and authenticated encryption only (TLS 1.3 has
  // nothing else and keeps OpenSSL's defaults).
  if (SSL_CTX_set_cipher_list(native, std::string(kTls12CipherSuites).c_str()) != 1) {
    return Fail(OpenSslError("setting the TLS 1.2 cipher suites"));
  }
  // Reconnecting clients resume their session instead of a full handshake:
  // tickets (stateless) and the server-side cache both stay enabled.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  static constexpr unsigned char kSessionContext[] = "orlan-extension";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_sess_set_cache_size(native, 20 * 1024);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(native, CertificateCallback, &store);
  SSL_CTX_set_alpn_select_cb(native, AlpnSelect, nullptr);
  return ctx;
}

std::string SelectedProtocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace orlan::server
