#include "server/erased_tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orlan::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

// A throw-away self-signed certificate for the server side.
void UseSelfSignedCertificate(ssl::context& ctx) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// What a session is to the stream: the owner its handlers keep alive.
struct Owner {
  explicit Owner(TlsStream&& tls) : stream(std::move(tls)) {}
  ErasedTls stream;
};

// A TLS connection over loopback: the server side behind ErasedTls (in an
// owner, as the sessions hold it), the client side a plain TLS stream.
class ErasedTlsTest : public ::testing::Test {
 protected:
  ErasedTlsTest() : io_(std::in_place), server_ctx_(ssl::context::tls_server), client_ctx_(ssl::context::tls_client) {}

  void SetUp() override {
    UseSelfSignedCertificate(server_ctx_);
    tcp::acceptor acceptor(*io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.emplace(*io_, client_ctx_);
    client_->next_layer().connect(acceptor.local_endpoint());
    TlsStream tls(acceptor.accept(), server_ctx_);
    tls.next_layer().next_layer().socket().set_option(tcp::no_delay(true));
    owner_ = std::make_shared<Owner>(std::move(tls));
    error_code server_ec = asio::error::would_block, client_ec = asio::error::would_block;
    owner_->stream.next_layer().async_handshake(ssl::stream_base::server, [&](error_code ec) { server_ec = ec; });
    client_->async_handshake(ssl::stream_base::client, [&](error_code ec) { client_ec = ec; });
    io_->run();
    ASSERT_FALSE(server_ec) << server_ec.message();
    ASSERT_FALSE(client_ec) << client_ec.message();
    io_->restart();
  }

  std::optional<asio::io_context> io_;
  ssl::context server_ctx_;
  ssl::context client_ctx_;
  std::optional<ssl::stream<tcp::socket>> client_;
  std::shared_ptr<Owner> owner_;
};

TEST_F(ErasedTlsTest, WritesAndReadsThroughComposedOperations) {
  // More buffers than one write passes on, small and large, some empty.
  std::vector<std::string> pieces;
  for (int i = 0; i < 150; ++i) pieces.push_back(i % 7 == 3 ? "" : std::string(i % 50 == 0 ? 40000 : 1 + i, 'a' + i % 26));
  std::vector<asio::const_buffer> buffers;
  std::string expected;
  for (const auto& p : pieces) {
    buffers.push_back(asio::buffer(p));
    expected += p;
  }
  std::size_t written = 0;
  asio::async_write(owner_->stream, buffers, [&, owner = owner_](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    written = n;
  });
  std::string got(expected.size(), '\0');
  asio::async_read(*client_, asio::buffer(got), [](error_code ec, std::size_t) { EXPECT_FALSE(ec) << ec.message(); });
  io_->run();
  EXPECT_EQ(written, expected.size());
  EXPECT_EQ(got, expected);

  // A read goes into the first buffer that is not empty.
  io_->restart();
  const std::string hello = "hello";
  asio::async_write(*client_, asio::buffer(hello), [](error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  char into[16] = {};
  std::size_t read = 0;
  std::vector<asio::mutable_buffer> targets{asio::mutable_buffer(), asio::buffer(into)};
  asio::async_read(owner_->stream, targets, asio::transfer_exactly(hello.size()),
                   [&, owner = owner_](error_code ec, std::size_t n) {
                     EXPECT_FALSE(ec) << ec.message();
                     read = n;
                   });
  io_->run();
  EXPECT_EQ(read, hello.size());
  EXPECT_EQ(std::string(into, read), hello);
}

TEST_F(ErasedTlsTest, HeldHandlerGoesWithAnIoContextThatEndsFirst) {
  // The handler of a read that never completes holds the owner, which holds
  // the handler: destroying the io_context must end both.
  std::weak_ptr<Owner> watch = owner_;
  static char into[16];
  owner_->stream.async_read_some(asio::buffer(into), [owner = owner_](error_code, std::size_t) {
    ADD_FAILURE() << "the read completed";
  });
  owner_.reset();
  io_->poll();
  ASSERT_FALSE(watch.expired());
  client_.reset();
  io_.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orlan::server
