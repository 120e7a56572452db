/*
 * Prepares values for use in shell commands and checks registry addresses. ShellQuote accepts any
 * text and changes its form where needed, while ValidateRegistryHost changes nothing and only
 * accepts or refuses. The latter splits its value at the first slash and needs both ValidHost and
 * ValidPath to agree.
 */
#include "util/shell.hpp"

#include <fmt/format.h>

#include "util/gofmt.hpp"

namespace orlan::shell {
namespace {

bool IsSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '%' ||
         c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '_' || c == '-';
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidHost(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // A closing bracket at index 1 means "[]", which has no address in it.
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Splits at the first colon, so a second one lands in the port and fails the digit check; an
    // IPv6 address therefore needs its brackets.
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty() || host == "." || host == "..") return false;
    for (char c : host) {
      if (!IsNameChar(c)) return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidPath(std::string_view path) {
  // Drops a single slash only: "a/b/" is checked as "a/b", while "a//" leaves an empty last
  // segment and is refused.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if (!IsNameChar(c)) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string ShellQuote(std::string_view value) {
  // An empty value must be quoted as '' or the shell would see no word at all.
  bool safe = !value.empty();
  for (char c : value) safe = safe && IsSafe(c);
  if (safe) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, the quote is
      // written in double quotes and the quoting is reopened: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Status ValidateRegistryHost(std::string_view value, std::string_view variable_name) {
  auto slash = value.find('/');
  std::string_view authority = value.substr(0, slash);
  // No slash and a bare trailing slash both give an empty path, which ValidPath accepts.
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : value.substr(slash + 1);
  if (ValidHost(authority) && ValidPath(path)) return Ok();
  return Fail(fmt::format("invalid {} {}: a registry must be written as host[:port][/path]", variable_name,
                          gofmt::Quote(value)));
}

}  // namespace orlan::shell
