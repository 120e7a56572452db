#include "api/codec.hpp"

#include <fmt/format.h>

namespace orlan::api::codec_detail {
namespace {

// Go's word for the kind of a JSON value; a number that does not fit a numeric
// target is shown with its value.
std::string Describe(const json::value& v, bool number_literal) {
  switch (v.kind()) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::int64: return number_literal ? fmt::format("number {}", v.get_int64()) : "number";
    case json::kind::uint64: return number_literal ? fmt::format("number {}", v.get_uint64()) : "number";
    case json::kind::double_: return number_literal ? fmt::format("number {}", v.get_double()) : "number";
    case json::kind::null: break;
  }
  return "null";
}

}  // namespace

Error Mismatch(const json::value& v, const std::string& type, const Where& where, bool number_literal) {
  std::string text = "json: cannot unmarshal " + Describe(v, number_literal);
  if (where.record.empty()) {
    text += " into Go value of type " + type;
    return Error(std::move(text));
  }
  text += " into Go struct field ";
  text.append(where.record);
  for (std::string_view name : where.path) text.append(".").append(name);
  text += " of type " + type;
  return Error(std::move(text));
}

}  // namespace orlan::api::codec_detail
