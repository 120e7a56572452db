/*
 * Splits a listener address at its last colon, so that "[::1]:8080" gives host "::1" and port
 * 8080, and returns an error for text it cannot split.
 */
#include "admin/bind_address.hpp"

#include <fmt/format.h>

#include <charconv>

#include "util/gofmt.hpp"

namespace orlan::admin {

Result<std::pair<std::string, int>> ParseBindAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("too many colons in address");
  }
  int n = -1;
  // from_chars stops at the first character it cannot use, so "80x" leaves ptr short of the end
  // and is refused.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || n < 0 || n > 65535) {
    return Fail(fmt::format("invalid port {}", gofmt::Quote(port)));
  }
  return std::pair{std::string(host), n};
}

}  // namespace orlan::admin
