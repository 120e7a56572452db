/*
 * Parses JSON text under a depth limit, writes values back as compact text, and finds or creates
 * object members of a wanted kind. AppendJson walks a value recursively and passes strings and
 * keys to AppendJsonString, which makes worst-case room in the output for WriteEscaped to fill
 * directly. The Find and Ensure functions hand out pointers and references into the given object,
 * so these hold only until a change moves or replaces the member.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/swar.hpp"

namespace orlan {

Result<json::value> ParseJson(std::string_view text, json::storage_ptr sp) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  json::value v = json::parse(text, ec, std::move(sp), opts);
  if (ec == json::error::too_deep) {
    return Fail(fmt::format("JSON nesting depth exceeds the limit of {} levels", kMaxJsonDepth));
  }
  if (ec) return Fail(ec.message());
  return v;
}

namespace {

// Writes `block` escaped at `o`, which has room for six bytes per byte of it;
// returns the end.
char* WriteEscaped(char* o, std::string_view block) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (true) {
    const std::size_t run = swar::CopyPlainRun<swar::Escapes::kJson>(o, block.data() + i, block.size() - i);
    o += run;
    i += run;
    // The loop's only exit. Past it, block[i] exists and is a byte the plain run stopped at.
    if (i == block.size()) return o;
    const auto c = static_cast<unsigned char>(block[i++]);
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        std::memcpy(o, "u00", 3);
        o[3] = kHex[c >> 4];
        o[4] = kHex[c & 15];
        o += 5;
    }
  }
}

}  // namespace

// s must not point into out, since growing out may move its buffer while s is still being read.
void AppendJsonString(std::string& out, std::string_view s) {
  // Written straight into the string, with room for the worst case; a long
  // text in blocks, so that the room asked for stays small.
  constexpr std::size_t kBlock = 4096;
  const std::size_t old = out.size();
  if (s.size() <= kBlock) {
    // Each byte may become six, plus two quotes. The lambda returns the length really used, which
    // becomes the string's size; the first `old` characters are kept.
    out.resize_and_overwrite(old + 6 * s.size() + 2, [&](char* buf, std::size_t) {
      char* o = buf + old;
      *o++ = '"';
      o = WriteEscaped(o, s);
      *o++ = '"';
      return static_cast<std::size_t>(o - buf);
    });
    return;
  }
  out += '"';
  // Escaping looks at single bytes, so a block may end inside a UTF-8 sequence without changing
  // the output. A text of 5000 bytes goes as 4096 and 904.
  for (std::size_t start = 0; start < s.size(); start += kBlock) {
    const std::string_view block = s.substr(start, kBlock);
    const std::size_t size = out.size();
    out.resize_and_overwrite(size + 6 * block.size(), [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(WriteEscaped(buf + size, block) - buf);
    });
  }
  out += '"';
}

void AppendJson(std::string& out, const json::value& v) {
  // The longest 64-bit integer text has 20 characters, so to_chars cannot run out of room.
  char digits[24];
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get_int64()).ptr);
      return;
    case json::kind::uint64:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get_uint64()).ptr);
      return;
    case json::kind::double_: out += json::serialize(v); return;  // the serializer's own number format
    case json::kind::string: AppendJsonString(out, v.get_string()); return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        // Recurses once per nesting level; kMaxJsonDepth bounds this for values that came from
        // ParseJson.
        AppendJson(out, e);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, kv.key());
        out += ':';
        AppendJson(out, kv.value());
      }
      out += '}';
      return;
    }
  }
}

// The order of mixing counts: swapping h and x generally gives another result. The added constant
// makes even 0 mixed into 0 give a non-zero hash.
std::uint64_t MixHash(std::uint64_t h, std::uint64_t x) {
  h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t TextHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// A member of another kind, null included, counts as absent.
const json::object* FindObject(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}
json::object* FindObject(json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}
const json::array* FindArray(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}
json::array* FindArray(json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}
const json::string* FindString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

// Looks the member up first: inserting (even an existing key) may grow the
// object's table and move its members.
json::object& EnsureObject(json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A missing key is inserted as null and turned into an object below; an existing value of
  // another kind is discarded there.
  json::value& v = it != o.end() ? it->value() : o[key];
  if (!v.is_object()) v.emplace_object();
  return v.get_object();
}

json::array& EnsureArray(json::object& o, std::string_view key) {
  auto it = o.find(key);
  json::value& v = it != o.end() ? it->value() : o[key];
  if (!v.is_array()) v.emplace_array();
  return v.get_array();
}

// The fallback also stands in for a member that is not a string, but not for an empty string. The
// result refers to the member's or the fallback's characters, so those must outlive it.
std::string_view StringOr(const json::object& o, std::string_view key, std::string_view fallback) {
  const json::string* s = FindString(o, key);
  return s != nullptr ? std::string_view(*s) : fallback;
}

}  // namespace orlan
