// A small generic JSON codec for plain records over Boost.JSON.
//
// A record declares its JSON form once, as a static member function that lists
// its fields (JSON name, member pointer, encoding rule):
//
//   struct Proxy {
//     std::string httpProxy;
//     std::optional<bool> systemWide;
//     static constexpr auto JsonFields() {
//       return api::JsonRecord<Proxy>("Proxy",
//           api::Field("httpProxy", &Proxy::httpProxy, api::kAlways),
//           api::Field("systemWide", &Proxy::systemWide));
//     }
//   };
//
// Member types: std::string, bool, int64_t, int32_t (range-checked), double,
// json::value (kept raw), std::optional<T>, std::vector<T>,
// std::map<std::string, T, ...>, api::OrderedMap<T> and nested records, of any
// supported T.
//
// Decoding rules:
//  - members of the JSON object that the record does not define are skipped;
//  - a member present in the JSON replaces a scalar or list, merges into a
//    nested record member by member and adds or replaces keys of a map; members
//    absent from the JSON keep what the target held (so decoding into a filled
//    record overlays it; decode into a fresh value for a plain decode);
//  - JSON null empties a record, list or map, resets an optional to nullopt and
//    leaves a text, number or boolean unchanged (Dialect::kBuiltin: it leaves a
//    record unchanged too);
//  - a JSON value of the wrong type fails with a message in the style of Go's
//    encoding/json (see CannotUnmarshal), e.g. "json: cannot unmarshal number
//    into Go struct field Proxy.httpProxy of type string": the innermost
//    record's name, then the JSON names of the record fields from the top (list
//    indexes and map keys are not part of it), and a number that does not fit
//    an integer member with its value (Dialect::kBuiltin: the field's own JSON
//    name only, and never a number's value).
//
// Encoding writes the fields in table order. Emit::kOmitEmpty leaves a member
// out when it is empty: nullopt, "", false, 0, an empty list or map, or a null
// json::value. Nested plain records are always written. Emit::kAlways writes the
// member whatever it holds (nullopt as null).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::api {

// The decoder's type-mismatch text, the one wording for every decoder of JSON:
// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>",
// or "... into Go value of type <type>" when `field` is empty. <kind> is the
// JSON kind ("object", "array", "string", "bool", "number", "null"); with
// `number_value` a number is shown with its value ("number 1.5").
Error CannotUnmarshal(const json::value& v, std::string_view field, std::string_view type, bool number_value = false);

// The same wording for a member found not to fit a record's shape, whose JSON
// kind is not told: "json: cannot unmarshal into Go struct field <field> of
// <record>".
Error CannotUnmarshalShape(std::string_view field, std::string_view record);

// A string-keyed map that keeps its keys in first-insertion order, as a JSON
// object does; assigning to a key keeps its place.
template <class T>
class OrderedMap {
 public:
  using mapped_type = T;
  void insert_or_assign(std::string key, T value) {
    for (auto& [k, v] : entries_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<std::pair<std::string, T>> entries_;
};

// The decoding rules a record follows: kStandard, or kBuiltin, the rules the
// builtin variable has always been decoded by (see the decoding rules above).
enum class Dialect { kStandard, kBuiltin };

enum class Emit { kOmitEmpty, kAlways };
// Short form for field tables.
inline constexpr Emit kAlways = Emit::kAlways;

template <class Rec, class M>
struct FieldDef {
  std::string_view name;
  M Rec::*member;
  Emit emit;
};

template <class Rec, class M>
constexpr FieldDef<Rec, M> Field(std::string_view name, M Rec::*member, Emit emit = Emit::kOmitEmpty) {
  return {name, member, emit};
}

template <class Rec, class... Fields>
struct RecordDef {
  std::string_view name;  // the record's type name, used in error texts
  std::tuple<Fields...> fields;
};

template <class Rec, class... Fields>
constexpr RecordDef<Rec, Fields...> JsonRecord(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

namespace codec_detail {

template <class T>
concept Record = requires {
  T::JsonFields();
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsStringMap<OrderedMap<T>> : std::true_type {};

template <class T>
inline constexpr bool kSupported =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, double> || std::is_same_v<T, json::value> || IsOptional<T>::value ||
    IsVector<T>::value || IsStringMap<T>::value || Record<T>;

// Where the decoder is, for error texts: the innermost record's name and the
// JSON names from the top.
struct Where {
  std::string_view record;
  std::vector<std::string_view> path;
  Dialect dialect = Dialect::kStandard;
};

// CannotUnmarshal at `where`. With `number_literal`, a number is described with
// its value (a number that does not fit a numeric target) unless the field
// dialect is Dialect::kBuiltin.
Error Mismatch(const json::value& v, const std::string& type, const Where& where, bool number_literal = false);

// Go's name of the target type.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, json::value>) return "json.RawMessage";
  else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else return std::string(T::JsonFields().name);
}

template <class T>
Status DecodeValue(const json::value& v, T& out, Where& where);

template <class T>
Status DecodeRecord(const json::object& obj, T& out, Where& where) {
  constexpr auto def = T::JsonFields();
  const std::string_view outer = where.record;
  where.record = def.name;
  auto decode_field = [&](const auto& field) -> Status {
    auto it = obj.find(field.name);
    if (it == obj.end()) return Ok();
    where.path.push_back(field.name);
    Status s = DecodeValue(it->value(), out.*(field.member), where);
    where.path.pop_back();
    return s;
  };
  Status status;
  // Field by field in table order, stopping at the first failure.
  std::apply([&](const auto&... field) { (void)((status = decode_field(field)).has_value() && ...); }, def.fields);
  where.record = outer;
  return status;
}

template <class T>
Status DecodeValue(const json::value& v, T& out, Where& where) {
  static_assert(kSupported<T>, "member type not supported by the JSON codec");
  if constexpr (std::is_same_v<T, json::value>) {
    out = v;
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return DecodeValue(v, *out, where);
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out = T{};
      if constexpr (Record<T>) {
        if (where.dialect == Dialect::kStandard) out = T{};
      }
      return Ok();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(Mismatch(v, TypeName<T>(), where));
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return Fail(Mismatch(v, TypeName<T>(), where));
      out = v.get_bool();
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>) {
      bool ok = false;
      int64_t n = 0;
      if (v.is_int64()) {
        n = v.get_int64();
        ok = true;
      } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n = static_cast<int64_t>(v.get_uint64());
        ok = true;
      }
      if (ok && n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n);
      } else {
        return Fail(Mismatch(v, TypeName<T>(), where, /*number_literal=*/true));
      }
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.is_number()) return Fail(Mismatch(v, TypeName<T>(), where));
      out = v.to_number<double>();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Fail(Mismatch(v, TypeName<T>(), where));
      T items;
      items.reserve(v.get_array().size());
      for (const json::value& e : v.get_array()) {
        if (auto s = DecodeValue(e, items.emplace_back(), where); !s) return s;
      }
      out = std::move(items);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return Fail(Mismatch(v, TypeName<T>(), where));
      for (const auto& member : v.get_object()) {
        // Map values are replaced, not merged.
        typename T::mapped_type value{};
        if (auto s = DecodeValue(member.value(), value, where); !s) return s;
        out.insert_or_assign(std::string(member.key()), std::move(value));
      }
    } else {
      if (!v.is_object()) return Fail(Mismatch(v, TypeName<T>(), where));
      return DecodeRecord(v.get_object(), out, where);
    }
    return Ok();
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, json::value>) return v.is_null();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else return false;  // records are always written
}

template <class T>
json::value EncodeValue(const T& v, const json::storage_ptr& sp) {
  static_assert(kSupported<T>, "member type not supported by the JSON codec");
  if constexpr (std::is_same_v<T, json::value>) {
    return json::value(v, sp);
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v, sp) : json::value(nullptr, sp);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::value(json::string(v, sp));
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
    return json::value(v, sp);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>) {
    return json::value(static_cast<int64_t>(v), sp);
  } else if constexpr (IsVector<T>::value) {
    json::array out(sp);
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(EncodeValue(e, sp));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    json::object out(sp);
    out.reserve(v.size());
    for (const auto& [k, e] : v) out.emplace(k, EncodeValue(e, sp));
    return out;
  } else {
    constexpr auto def = T::JsonFields();
    json::object out(sp);
    out.reserve(std::tuple_size_v<decltype(def.fields)>);  // one table, however many members are written
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = v.*(field.member);
                if (field.emit == Emit::kOmitEmpty && IsEmpty(member)) return;
                out.emplace(field.name, EncodeValue(member, sp));
              }(),
              ...);
        },
        def.fields);
    return out;
  }
}

}  // namespace codec_detail

// Decodes a parsed JSON value into `out`, overlaying what it holds (see the
// rules above). On a type mismatch `out` may be partly changed.
template <class T>
Status DecodeInto(const json::value& v, T& out, Dialect dialect = Dialect::kStandard) {
  codec_detail::Where where{{}, {}, dialect};
  return codec_detail::DecodeValue(v, out, where);
}

// Parses `json_text` and decodes it into `out` (overlay). A text that does not
// parse fails with the parser's message.
template <class T>
Status DecodeJsonInto(std::string_view json_text, T& out) {
  Result<json::value> parsed = ParseJson(json_text);
  if (!parsed) return Fail(std::move(parsed.error()));
  return DecodeInto(*parsed, out);
}

// Decodes into a fresh value: DecodeJson<Proxy>(text), DecodeJson<bool>(text),
// DecodeJson<std::map<std::string, std::string>>(text), ...
template <class T>
Result<T> DecodeJson(std::string_view json_text) {
  T out{};
  if (auto s = DecodeJsonInto(json_text, out); !s) return Fail(std::move(s.error()));
  return out;
}

// The JSON value of a record (fields in table order) or of any supported type.
template <class T>
json::value Encode(const T& v, json::storage_ptr sp = {}) {
  return codec_detail::EncodeValue(v, sp);
}

// The JSON object of a record, in the storage of the document it goes into.
template <class T>
json::object RecordObject(const T& record, json::storage_ptr sp = {}) {
  return std::move(Encode(record, std::move(sp)).as_object());
}

// The compact JSON text of Encode(v).
template <class T>
std::string EncodeJson(const T& v) {
  return json::serialize(Encode(v));
}

}  // namespace orlan::api
