// Boost.JSON aliases and small helpers shared by the records and the patches.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orlan {

namespace json = boost::json;

// Deepest nesting of arrays and objects accepted in a JSON text (a scalar at
// the top is depth 0, "[]" depth 1). Request values are parsed, copied,
// diffed, written and freed by walks that recurse once per level, so the depth
// must stay well inside a thread's stack: on a 1 MiB stack the release build
// crashed from about 5,800 levels and an AddressSanitizer build from about 670
// (the diff overflowing first), five times this bound. Real requests (a
// template plus its variables) are 20 to 30 levels deep.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses a JSON text of at most kMaxJsonDepth levels; the error is the parser's
// message, or says that the depth limit was exceeded.
Result<json::value> ParseJson(std::string_view text, json::storage_ptr sp = {});

// Compact JSON text of a value.
inline std::string ToJson(const json::value& v) { return json::serialize(v); }

// Append the compact text json::serialize gives, byte for byte, without its
// buffering: strings escaped the same way (", \\, \b \f \n \r \t, other
// control characters as \u00xx, everything else as it is).
void AppendJson(std::string& out, const json::value& v);
void AppendJsonString(std::string& out, std::string_view s);

// A hash of a text, and one hash mixed into another (stable within a process).
std::uint64_t TextHash(std::string_view text);
std::uint64_t MixHash(std::uint64_t h, std::uint64_t x);

// The member of an object, or nullptr when absent or not of the wanted kind.
const json::object* FindObject(const json::object& o, std::string_view key);
json::object* FindObject(json::object& o, std::string_view key);
const json::array* FindArray(const json::object& o, std::string_view key);
json::array* FindArray(json::object& o, std::string_view key);
const json::string* FindString(const json::object& o, std::string_view key);

// The object member under key, created empty when missing (or replaced when it is
// not an object).
json::object& EnsureObject(json::object& o, std::string_view key);
json::array& EnsureArray(json::object& o, std::string_view key);

// Text of a string member, or empty.
std::string_view StringOr(const json::object& o, std::string_view key, std::string_view fallback = {});

}  // namespace orlan
