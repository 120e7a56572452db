#include "util/gofmt.hpp"

#include <cstdint>

#include "util/swar.hpp"

namespace orlan::gofmt {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// True when one of the eight bytes in `x` is not copied as it is: below 0x20,
// 0x7f and above, '"' or '\\'.
bool AnyToEscape(uint64_t x) {
  return swar::AnyBelow(x, 0x20) || swar::AnyHigh(x) || swar::AnyEqual(x, '"') || swar::AnyEqual(x, '\\') ||
         swar::AnyEqual(x, 0x7f);
}

// The end of the run of characters from `i` that need no escape.
size_t PlainRunEnd(std::string_view text, size_t i) {
  while (i + 8 <= text.size()) {
    if (AnyToEscape(swar::Load(text.data() + i))) break;
    i += 8;
  }
  while (i < text.size()) {
    const auto r = static_cast<unsigned char>(text[i]);
    if (r < 0x20 || r >= 0x7f || r == '"' || r == '\\') break;
    ++i;
  }
  return i;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  QuoteTo(out, text);
  return out;
}

void QuoteTo(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Copy a run of characters that need no escape in one go.
    const size_t run = PlainRunEnd(text, i);
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && Utf8Length(text, i) > 0) {
      const size_t n = Utf8Length(text, i);
      out.append(text.substr(i, n));
      i += n - 1;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace orlan::gofmt
