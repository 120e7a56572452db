/*
 * Words the errors for JSON values that do not fit the expected type, in the style of Go's
 * encoding/json. Mismatch turns the decoder's position into a field name, and CannotUnmarshal
 * joins it with the value's kind from Describe.
 */
#include "api/codec.hpp"

#include <fmt/format.h>

namespace orlan::api {
namespace {

// Go's word for the kind of a JSON value; with `number_value`, a number is shown
// with its value.
std::string Describe(const json::value& v, bool number_value) {
  switch (v.kind()) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::int64: return number_value ? fmt::format("number {}", v.get_int64()) : "number";
    case json::kind::uint64: return number_value ? fmt::format("number {}", v.get_uint64()) : "number";
    case json::kind::double_: return number_value ? fmt::format("number {}", v.get_double()) : "number";
    case json::kind::null: break;
  }
  return "null";
}

}  // namespace

Error CannotUnmarshal(const json::value& v, std::string_view field, std::string_view type, bool number_value) {
  std::string text = "json: cannot unmarshal " + Describe(v, number_value);
  // A string at field "R.count" of type "int" reads "json: cannot unmarshal string into Go struct
  // field R.count of type int".
  if (field.empty()) {
    text += " into Go value of type ";
  } else {
    text.append(" into Go struct field ").append(field).append(" of type ");
  }
  text.append(type);
  return Error(std::move(text));
}

Error CannotUnmarshalShape(std::string_view field, std::string_view record) {
  std::string text = "json: cannot unmarshal into Go struct field ";
  text.append(field).append(" of ").append(record);
  return Error(std::move(text));
}

namespace codec_detail {

// For record "R" and path "spec", "ports", the kBuiltin dialect names the field "R.ports" and
// others "R.spec.ports". Without a record the path is dropped and the text speaks of a Go value.
Error Mismatch(const json::value& v, const std::string& type, const Where& where, bool number_literal) {
  const bool own_name = where.dialect == Dialect::kBuiltin;
  std::string field;
  if (!where.record.empty()) {
    field = where.record;
    if (own_name && !where.path.empty()) {
      field.append(".").append(where.path.back());
    } else {
      for (std::string_view name : where.path) field.append(".").append(name);
    }
  }
  // kBuiltin never shows the number itself, even when the caller asks for it.
  return CannotUnmarshal(v, field, type, number_literal && !own_name);
}

}  // namespace codec_detail
}  // namespace orlan::api
