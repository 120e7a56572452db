#include "server/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace orlan::server {
namespace {

TEST(WorthLogging, OrdinaryEndsOfAConnectionStayQuiet) {
  namespace error = boost::asio::error;
  namespace http = boost::beast::http;
  const std::pair<boost::system::error_code, bool> cases[] = {
      {{}, false},
      {error::eof, false},
      {error::connection_reset, false},
      {error::broken_pipe, false},
      {error::operation_aborted, false},
      {boost::asio::ssl::error::stream_truncated, false},  // peer closed without close-notify
      {boost::beast::error::timeout, false},
      {http::error::end_of_stream, false},
      {http::error::partial_message, false},
      {error::no_memory, true},
      {error::no_descriptors, true},
      {http::error::bad_version, true},
      {boost::system::error_code(336130315, boost::asio::error::get_ssl_category()), true},  // a TLS protocol error
  };
  for (const auto& [ec, want] : cases) {
    EXPECT_EQ(WorthLogging(ec), want) << ec.message();
  }
}

}  // namespace
}  // namespace orlan::server
