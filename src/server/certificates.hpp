// The serving certificate: the pair tls.crt/tls.key read from the certificate
// directory, swapped in place when the files change, and the TLS server
// context that hands the current pair to every new handshake.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "util/error.hpp"
#include "util/log.hpp"

namespace orlan::server {

// A parsed certificate chain with its private key.
struct KeyPair;

class CertificateStore {
 public:
  CertificateStore(std::string cert_path, std::string key_path, log::Logger logger);
  ~CertificateStore();
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // Reads both files and makes them the current pair when they parse and the
  // key belongs to the certificate; otherwise the current pair stays.
  Status Load();

  // Re-reads the files whenever something changes in their directory and every
  // `period`; a failed read logs "failed read certificate". Returns when the
  // token asks to stop.
  void Watch(std::stop_token stop, std::chrono::milliseconds period = std::chrono::seconds(10));

  // The current pair; never null after a successful Load.
  std::shared_ptr<const KeyPair> Current() const;

  // SHA-256 fingerprint of the current leaf certificate, hex (for logs and tests).
  std::string Fingerprint() const;

 private:
  // Reads the files; returns true when the pair changed (and was swapped in).
  Result<bool> Reload();

  std::string cert_path_;
  std::string key_path_;
  log::Logger logger_;
  mutable std::mutex mu_;  // guards current_ and the last file contents
  std::shared_ptr<const KeyPair> current_;
  std::string loaded_cert_pem_;
  std::string loaded_key_pem_;
};

// The TLS 1.2 suites offered, in the server's order of preference: ECDHE key
// exchange with AEAD ciphers (OpenSSL names).
inline constexpr std::string_view kTls12CipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A server TLS context: TLS 1.2 (the suites above) and newer, ALPN "h2" then "http/1.1", session
// resumption through tickets and the session cache, and the certificate taken
// from the store at each handshake. The store must outlive the context.
Result<std::unique_ptr<boost::asio::ssl::context>> MakeServerContext(CertificateStore& store);

// The protocol that ALPN selected on a finished handshake ("h2", "http/1.1" or empty).
std::string SelectedProtocol(SSL* ssl);

}  // namespace orlan::server
