#include "util/json.hpp"

#include <fmt/format.h>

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

std::string_view StringOr(const json::object& o, std::string_view key, std::string_view fallback) {
  const json::string* s = FindString(o, key);
  return s != nullptr ? std::string_view(*s) : fallback;
}

}  // namespace orlan
