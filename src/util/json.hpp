// Boost.JSON aliases and small helpers shared by the records and the patches.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orlan {

namespace json = boost::json;

// Parses a JSON text; the error is the parser's message.
Result<json::value> ParseJson(std::string_view text, json::storage_ptr sp = {});

// Compact JSON text of a value.
inline std::string ToJson(const json::value& v) { return json::serialize(v); }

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
