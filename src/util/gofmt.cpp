#include "util/gofmt.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  QuoteTo(out, text);  // sizes the string itself
  return out;
}

namespace {

// Writes text[start, end) quoted at `o`, which has room for four bytes per
// byte and three more (a UTF-8 sequence is never split, so it may end up to
// three bytes after `end`); returns the end and where the text was left.
char* WriteQuoted(char* o, std::string_view text, std::size_t start, std::size_t end, std::size_t& next) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = start;
  while (true) {
    const std::size_t run = swar::CopyPlainRun<swar::Escapes::kGo>(o, text.data() + i, end - i);
    o += run;
    i += run;
    if (i >= end) break;
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\a': escape = "\\a"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\v': escape = "\\v"; break;
      default: break;
    }
    if (escape != nullptr) {
      std::memcpy(o, escape, 2);
      o += 2;
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
      std::memcpy(o, text.data() + i, n);
      o += n;
      i += n;
    } else {
      std::memcpy(o, "\\x", 2);
      o[2] = kHex[c >> 4];
      o[3] = kHex[c & 0xF];
      o += 4;
      ++i;
    }
    if (i >= end) break;
  }
  next = i;
  return o;
}

}  // namespace

void QuoteTo(std::string& out, std::string_view text) {
  // Written straight into the string, with room for the worst case; a long
  // text in blocks, so that the room asked for stays small.
  constexpr std::size_t kBlock = 4096;
  const std::size_t old = out.size();
  if (text.size() <= kBlock) {
    out.resize_and_overwrite(old + 4 * (text.size() + 3) + 2, [&](char* buf, std::size_t) {
      char* o = buf + old;
      *o++ = '"';
      std::size_t next = 0;
      o = WriteQuoted(o, text, 0, text.size(), next);
      *o++ = '"';
      return static_cast<std::size_t>(o - buf);
    });
    return;
  }
  out += '"';
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.size(), start + kBlock);
    const std::size_t size = out.size();
    out.resize_and_overwrite(size + 4 * (end - start + 3), [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(WriteQuoted(buf + size, text, start, end, start) - buf);
    });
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
