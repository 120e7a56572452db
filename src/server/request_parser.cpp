/*
 * Receives the callbacks of Beast's parser and keeps the method, target, version, Expect value and
 * body of one request. Beast reports the request line first, then the header fields, then the end
 * of the header, where the collected transfer codings are judged before body data is read. Body
 * data comes plain or in chunks, and both ways end in Append, which charges the budget before it
 * stores. An error put into `ec` ends the parse.
 */
#include "server/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <string>

namespace orlan::server {
namespace {

namespace http = beast::http;

class ParserCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orlan.http1"; }
  std::string message(int ev) const override {
    switch (ev) {
      case 1: return "request bodies in progress are at the budget";
      case 2: return "unsupported transfer coding";
      default: return "http request error";
    }
  }
};

// Error categories are compared by address, so there is one instance. Building it on the first
// call also has it ready when the constants below are initialised at program start.
const ParserCategory& Category() {
  static const ParserCategory category;
  return category;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const boost::system::error_code RequestParser::kOverBudget{1, Category()};
const boost::system::error_code RequestParser::kUnsupportedCoding{2, Category()};

RequestParser::RequestParser(Limits limits, std::shared_ptr<BudgetAccount> account) {
  header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  body_limit(limits.max_body_bytes);
  body_.lease = BudgetLease(std::move(account), BudgetLease::Kind::kBody);
}

void RequestParser::on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                                    boost::system::error_code&) {
  method_ = method;
  target_.assign(target.data(), target.size());
  target_known_ = true;
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, beast::string_view, beast::string_view value,
                                  boost::system::error_code&) {
  // Trailer fields of a chunked body are read and dropped.
  if (in_trailer_) return;
  if (name == http::field::expect) {
    expect_.assign(value.data(), value.size());
  } else if (name == http::field::transfer_encoding) {
    // Repeated fields count as one list: "gzip" followed by "chunked" is judged as "gzip,chunked".
    if (has_transfer_encoding_) transfer_encoding_ += ',';
    transfer_encoding_.append(value.data(), value.size());
    has_transfer_encoding_ = true;
  }
}

// A request with a transfer coding must end in exactly one "chunked" coding,
// else its length is unknown and what follows cannot be told from a next
// request; codings before "chunked" are ones this server cannot undo.
void RequestParser::on_header_impl(boost::system::error_code& ec) {
  // Fields reported from here on are trailers, so an Expect or Transfer-Encoding sent after the
  // body cannot change what was decided from the header.
  in_trailer_ = true;
  if (!has_transfer_encoding_) return;
  std::string_view list = transfer_encoding_;
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool last_chunked = false;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view coding = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (coding.empty()) continue;
    ++codings;
    last_chunked = beast::iequals(coding, "chunked");
    if (last_chunked) ++chunked;
  }
  // "chunked, gzip" and "chunked, chunked" fail here, as do a field that names no coding and an
  // HTTP/1.0 request, whose version is 10. "gzip, chunked" passes with two codings and is refused
  // below as unsupported.
  if (!last_chunked || chunked != 1 || version_ < 11) {
    ec = http::error::bad_transfer_encoding;
  } else if (codings != 1) {
    ec = kUnsupportedCoding;
  }
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const&, boost::system::error_code&) {
  // The body grows with its data: an announced length reserves nothing.
}

std::size_t RequestParser::on_body_impl(beast::string_view body, boost::system::error_code& ec) {
  return Append(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) {
  return Append(body, ec);
}

std::size_t RequestParser::Append(beast::string_view data, boost::system::error_code& ec) {
  // The lease grows first, so stored text is covered by it. On refusal nothing is appended, and
  // the returned 0 says that no byte was consumed.
  if (!body_.lease.Grow(data.size())) {
    ec = kOverBudget;
    return 0;
  }
  body_.text.append(data.data(), data.size());
  return data.size();
}

}  // namespace orlan::server
