// The HTTP/1.1 request parser of the server: Beast's message grammar with our
// own storage, so that no header field size ends in an exception, only the
// fields the server reads are kept, transfer codings are checked as HTTP/1.1
// requires, and the body grows against the process-wide budget with its data.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/connection.hpp"

namespace orlan::server {

class RequestParser : public beast::http::basic_parser<true> {
 public:
  struct Limits {
    std::size_t max_header_bytes;
    std::size_t max_body_bytes;
  };

  // Errors of this parser besides Beast's own.
  static const boost::system::error_code kOverBudget;         // the body budget has no room
  static const boost::system::error_code kUnsupportedCoding;  // a transfer coding other than chunked

  // The body grows against `account` (null: no budget, every body refused).
  RequestParser(Limits limits, std::shared_ptr<BudgetAccount> account);

  beast::http::verb method() const { return method_; }
  std::string_view target() const { return target_; }
  bool target_known() const { return target_known_; }
  unsigned version() const { return version_; }
  std::string_view expect() const { return expect_; }

  // The body read so far, with its share of the budget; the parser keeps none.
  RequestBody TakeBody() { return std::move(body_); }

 private:
  void on_request_impl(beast::http::verb method, beast::string_view method_str, beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(beast::http::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& content_length, boost::system::error_code& ec) override;
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t Append(beast::string_view data, boost::system::error_code& ec);

  beast::http::verb method_ = beast::http::verb::unknown;
  std::string target_;
  bool target_known_ = false;
  unsigned version_ = 11;
  std::string expect_;
  std::string transfer_encoding_;  // every Transfer-Encoding field, joined by commas
  bool has_transfer_encoding_ = false;
  bool in_trailer_ = false;
  RequestBody body_;
};

}  // namespace orlan::server
