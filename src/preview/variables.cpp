/*
 * Checks variable values against OpenAPI v3 schemas by translating each schema to JSON Schema
 * draft 4 and running valijson on it. VariableSchema keeps the original beside the compiled
 * translation: the compiled one decides validity, while the original supplies defaults, formats
 * and the wording of errors. Check therefore walks each validator error down the value and the
 * original schema side by side to find the field and the rule it broke. DefinitionsFrom prepares
 * the schemas, and DefaultAndCheck applies them to a list of variables, filling in defaults before
 * it checks.
 */
#include "preview/variables.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
// valijson reports unusable schemas by exceptions (else it aborts the process).
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "util/base64.hpp"
#include "util/gofmt.hpp"

namespace orlan::preview {
namespace {

// JSON Schema draft 4 keywords that mean the same in OpenAPI v3 schemas and
// are copied as they are; the others are OpenAPI's own and handled here.
constexpr std::string_view kSameKeywords[] = {
    "type",          "enum",          "minimum",  "maximum",   "exclusiveMinimum", "exclusiveMaximum",
    "minLength",     "maxLength",     "pattern",  "minItems",  "maxItems",         "uniqueItems",
    "minProperties", "maxProperties", "required", "multipleOf"};

// A flag that is absent or not a boolean counts as false.
bool IsTrue(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The JSON Schema for an OpenAPI node: `nullable` admits null, an object
// without additionalProperties or x-kubernetes-preserve-unknown-fields admits
// no member it does not name (structural schemas prune them, Cluster API
// refuses them), x-kubernetes-int-or-string admits both.
json::value ToJsonSchema(const json::value& node) {
  // Becomes the empty schema, which admits every value.
  if (!node.is_object()) return json::object();
  const json::object& in = node.get_object();
  json::object out;
  // Defaults and formats are not carried over; ApplyDefaults and CheckFormats read them from the
  // original schema.
  for (std::string_view key : kSameKeywords) {
    if (const json::value* v = in.if_contains(key)) out[key] = *v;
  }
  // OpenAPI lets the exclusive flags stand without their bound; draft 4 does not.
  if (!out.contains("maximum")) out.erase("exclusiveMaximum");
  if (!out.contains("minimum")) out.erase("exclusiveMinimum");
  // Branches are translated by the same rules, so a branch refuses unknown members only if it
  // states type "object" itself. One that merely lists properties stays open.
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    if (const json::array* list = FindArray(in, key)) {
      json::array converted;
      for (const auto& sub : *list) converted.push_back(ToJsonSchema(sub));
      out[key] = std::move(converted);
    }
  }
  if (const json::value* v = in.if_contains("not")) out["not"] = ToJsonSchema(*v);
  if (const json::value* v = in.if_contains("items")) out["items"] = ToJsonSchema(*v);
  if (const json::object* properties = FindObject(in, "properties")) {
    json::object converted;
    for (const auto& p : *properties) converted[p.key()] = ToJsonSchema(p.value());
    out["properties"] = std::move(converted);
  }
  if (const json::value* extra = in.if_contains("additionalProperties")) {
    // A boolean is valid in draft 4 as it stands; a schema needs translating like any other node.
    out["additionalProperties"] = extra->is_bool() ? *extra : ToJsonSchema(*extra);
  } else if (StringOr(in, "type") == "object" && !IsTrue(in, "x-kubernetes-preserve-unknown-fields")) {
    // With only "a" declared, {"a":1,"b":2} is now refused because of "b".
    out["additionalProperties"] = false;
  }
  if (IsTrue(in, "x-kubernetes-int-or-string")) {
    // The type is removed so that the two alternatives decide alone. This anyOf replaces one
    // copied above.
    out.erase("type");
    out["anyOf"] = json::array{json::object{{"type", "integer"}}, json::object{{"type", "string"}}};
  }
  if (IsTrue(in, "nullable")) {
    // Type and enum are checked independently, so null has to be admitted in both: "string"
    // becomes ["string","null"], and the list of values gains a null.
    if (const json::string* type = FindString(out, "type")) out["type"] = json::array{*type, "null"};
    if (const json::array* values = FindArray(out, "enum")) {
      // Works on a copy, because the assignment below replaces the array that values points to.
      json::array with_null = *values;
      with_null.push_back(nullptr);
      out["enum"] = std::move(with_null);
    }
  }
  return out;
}

// The schema node that describes a member or element of a value described by `node`.
const json::value* ChildSchema(const json::value* node, const json::value& value, std::string_view step) {
  // Null in gives null out, so a walk can continue below a point that the schema does not
  // describe.
  if (node == nullptr || !node->is_object()) return nullptr;
  const json::object& o = node->get_object();
  // One schema covers all elements, so the step, an index, is not needed.
  if (value.is_array()) return o.if_contains("items");
  if (const json::object* properties = FindObject(o, "properties")) {
    // A declared property wins over additionalProperties, which only speaks for members that are
    // not named.
    if (const json::value* p = properties->if_contains(step)) return p;
  }
  const json::value* extra = o.if_contains("additionalProperties");
  // The boolean form permits or forbids members but describes none, so there is no node to return.
  return extra != nullptr && extra->is_object() ? extra : nullptr;
}

// Uses the schema's own type names, so that an error compares like with like. Both integer kinds
// read as "integer", and only a floating-point value is a "number".
std::string_view TypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "unknown";
}

// Doubles go through fmt because Boost.JSON writes them with an exponent: 0.5 would show as 5E-1.
std::string NumberText(const json::value& v) {
  if (v.is_double()) return fmt::format("{}", v.get_double());
  return json::serialize(v);
}

std::string Quoted(const json::value& v) { return v.is_string() ? gofmt::Quote(v.get_string()) : NumberText(v); }

// The field error for one fault that the validator found at `value`, in the
// words Kubernetes uses for the same rule; empty for the validator's notes
// that only say that something below failed.
std::string Describe(std::string_view description, const json::value& value, const json::value* node,
                     const std::string& path) {
  // Stands in when the schema has no node for the value, so the lookups below find nothing and
  // need no null checks.
  const json::object empty;
  const json::object& s = node != nullptr && node->is_object() ? node->get_object() : empty;
  const std::string shown = ShownValue(value);
  auto starts = [&](std::string_view prefix) { return description.starts_with(prefix); };
  // The limit is taken from the schema, since the validator's text is matched by its beginning
  // only. A "?" marks a limit the schema node does not hold.
  auto keyword = [&](std::string_view key) {
    const json::value* v = s.if_contains(key);
    return v != nullptr ? NumberText(*v) : std::string("?");
  };
  if (starts("Value type not permitted")) {
    std::string wanted = std::string(StringOr(s, "type"));
    // Such a node need not state a type, so the wording is set here.
    if (IsTrue(s, "x-kubernetes-int-or-string")) wanted = "integer or string";
    return fmt::format("{}: Invalid value: \"{}\": must be of type {}", path, TypeName(value), wanted);
  }
  if (starts("Failed to match against any enum values")) {
    std::vector<std::string> allowed;
    if (const json::array* values = FindArray(s, "enum")) {
      for (const auto& v : *values) allowed.push_back(Quoted(v));
    }
    return fmt::format("{}: Unsupported value: {}: supported values: {}", path, shown, fmt::join(allowed, ", "));
  }
  if (starts("Failed to match regex")) {
    return fmt::format("{}: Invalid value: {}: should match '{}'", path, shown, StringOr(s, "pattern"));
  }
  if (starts("String should be no more than")) {
    return fmt::format("{}: Too long: may not be longer than {}", path, keyword("maxLength"));
  }
  if (starts("String should be no fewer than")) {
    return fmt::format("{}: Invalid value: {}: should be at least {} chars long", path, shown, keyword("minLength"));
  }
  // Must be tested before the shorter "Expected number less than", which is also a prefix of this
  // text. The same goes for the "greater than" pair.
  if (starts("Expected number less than or equal")) {
    return fmt::format("{}: Invalid value: {}: should be less than or equal to {}", path, shown, keyword("maximum"));
  }
  if (starts("Expected number less than")) {
    return fmt::format("{}: Invalid value: {}: should be less than {}", path, shown, keyword("maximum"));
  }
  if (starts("Expected number greater than or equal")) {
    return fmt::format("{}: Invalid value: {}: should be greater than or equal to {}", path, shown, keyword("minimum"));
  }
  if (starts("Expected number greater than")) {
    return fmt::format("{}: Invalid value: {}: should be greater than {}", path, shown, keyword("minimum"));
  }
  if (starts("Array should contain no more than")) {
    return fmt::format("{}: Too many: {}: must have at most {} items", path, value.get_array().size(),
                       keyword("maxItems"));
  }
  if (starts("Array should contain no fewer than")) {
    return fmt::format("{}: Invalid value: {}: should have at least {} items", path, value.get_array().size(),
                       keyword("minItems"));
  }
  if (starts("Object should have no more than")) {
    return fmt::format("{}: Too many: {}: must have at most {} properties", path, value.get_object().size(),
                       keyword("maxProperties"));
  }
  if (starts("Object should have no fewer than")) {
    return fmt::format("{}: Invalid value: {}: should have at least {} properties", path, value.get_object().size(),
                       keyword("minProperties"));
  }
  if (starts("Elements at indexes")) {
    return fmt::format("{}: Invalid value: {}: shouldn't contain duplicates", path, shown);
  }
  if (starts("Value should be a multiple of")) {
    return fmt::format("{}: Invalid value: {}: should be a multiple of {}", path, shown, keyword("multipleOf"));
  }
  constexpr std::string_view kMissing = "Missing required property '";
  if (starts(kMissing)) {
    // The validator names the member inside its sentence: "Missing required property 'size'."
    // yields size, and the error is placed at the member that is missing. The search for the
    // closing quote runs from the end, so a quote within the name does not cut it short.
    std::string_view member = description.substr(kMissing.size());
    member = member.substr(0, member.rfind("'."));
    return fmt::format("{}.{}: Required value", path, member);
  }
  constexpr std::string_view kUnknown = "constraints: '";
  if (starts("Object contains a property")) {
    // Here the name comes after a longer explanation, so it is found by the marker before it. The
    // error points at the undeclared member and shows that member's value, not the whole object.
    std::string_view member = description.substr(description.find(kUnknown) + kUnknown.size());
    member = member.substr(0, member.rfind("'."));
    return fmt::format("{}.{}: Invalid value: {}: field not declared in the variable's schema", path, member,
                       ShownValue(value.get_object().at(member)));
  }
  // int-or-string is an anyOf of its two types: the type error above says it.
  if (starts("Failed to validate against any schemas allowed by anyOf") && IsTrue(s, "x-kubernetes-int-or-string")) {
    return {};
  }
  // These rules have no limit to quote, so the validator's own sentence is passed on.
  if (starts("Failed to validate against any schemas allowed by anyOf") ||
      starts("Failed to validate against any child schemas allowed by oneOf") ||
      starts("Failed to validate against exactly one child schema") || starts("Target value and comparison")) {
    return fmt::format("{}: Invalid value: {}: {}", path, shown, description);
  }
  return {};  // a note that something below failed: the fault below has its own error
}

// ---- formats: what OpenAPI adds to JSON Schema ------------------------------

bool IsIPv4(const std::string& text) {
  // inet_pton needs a terminated string, hence the std::string parameter. It accepts a full dotted
  // quad only, so "10.0.0" fails.
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsCidr(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string address = text.substr(0, slash);
  const std::string_view bits = std::string_view(text).substr(slash + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // The whole rest must be a number, so "24x" and an empty length both fail. A minus sign does
  // parse, which is why the ranges below also test for zero or more.
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) return false;
  if (IsIPv4(address)) return n >= 0 && n <= 32;
  if (IsIPv6(address)) return n >= 0 && n <= 128;
  return false;
}

bool IsUuid(std::string_view text) {
  // 32 hex digits and 4 dashes. Upper and lower case both pass, and the version and variant digits
  // are not examined.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for negative char values.
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// Whether `value` has the OpenAPI `format`; formats this does not know pass,
// as they do in Kubernetes.
bool HasFormat(std::string_view format, const json::value& value) {
  if (format == "int32" || format == "int64") {
    if (!value.is_int64() && !value.is_uint64()) return true;  // the type rule speaks for other kinds
    // Boost.JSON parses a number as uint64 only when it does not fit into int64, such as
    // 9223372036854775808, so it is out of range for both formats.
    if (value.is_uint64()) return false;
    const std::int64_t n = value.get_int64();
    // 2147483648 passes as int64 but is one too large for int32.
    return format == "int64" ||
           (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max());
  }
  // The remaining formats describe text, so a value of another type is left to the type rule and
  // not reported twice.
  if (!value.is_string()) return true;
  const std::string text(value.get_string());
  if (format == "ipv4") return IsIPv4(text);
  if (format == "ipv6") return IsIPv6(text);
  if (format == "cidr") return IsCidr(text);
  if (format == "byte") return base64::IsStandard(text);
  if (format == "uuid") return IsUuid(text);
  return true;
}

// Walks the original schema along the members the value really has, so absent ones raise no error.
// It follows properties, additionalProperties and items, but not the branches of allOf, anyOf or
// oneOf.
void CheckFormats(const json::value& node, const json::value& value, const std::string& path,
                  std::vector<std::string>& errors) {
  if (!node.is_object()) return;
  const json::object& s = node.get_object();
  if (const json::string* format = FindString(s, "format"); format != nullptr && !HasFormat(*format, value)) {
    errors.push_back(fmt::format("{}: Invalid value: {}: must be of type {}", path, ShownValue(value), *format));
  }
  if (value.is_array()) {
    if (const json::value* items = s.if_contains("items")) {
      const json::array& a = value.get_array();
      for (std::size_t i = 0; i < a.size(); ++i) CheckFormats(*items, a[i], fmt::format("{}[{}]", path, i), errors);
    }
  } else if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      if (const json::value* sub = ChildSchema(&node, value, member.key())) {
        CheckFormats(*sub, member.value(), fmt::format("{}.{}", path, std::string_view(member.key())), errors);
      }
    }
  }
}

// Fills in the value in place. A default on the top node itself is not applied here;
// DefaultAndCheck does that when it creates a variable.
void ApplyDefaults(const json::value& node, json::value& value) {
  if (!node.is_object()) return;
  const json::object& s = node.get_object();
  if (value.is_object()) {
    json::object& o = value.get_object();
    if (const json::object* properties = FindObject(s, "properties")) {
      for (const auto& p : *properties) {
        // A member that is present keeps its value, even null. An absent parent without a default
        // of its own is not created for the sake of defaults below it.
        if (o.contains(p.key()) || !p.value().is_object()) continue;
        if (const json::value* d = p.value().get_object().if_contains("default")) o[p.key()] = *d;
      }
    }
    // Runs after the missing members are added, so defaults inside a default are filled too: if
    // "net" defaults to {} and its "port" to 80, an empty object becomes {"net":{"port":80}}.
    for (auto& member : o) {
      if (const json::value* sub = ChildSchema(&node, value, member.key())) ApplyDefaults(*sub, member.value());
    }
  } else if (value.is_array()) {
    if (const json::value* items = s.if_contains("items")) {
      for (auto& element : value.get_array()) ApplyDefaults(*items, element);
    }
  }
}

}  // namespace

std::string ShownValue(const json::value& value) {
  std::string text = value.is_string() ? gofmt::Quote(value.get_string()) : json::serialize(value);
  constexpr std::size_t kMax = 80;
  // Keeps long values from swamping an error line. The limit applies after quoting, so a shortened
  // string ends in the dots and without its closing quote.
  if (text.size() > kMax) {
    text.resize(kMax);
    text += "...";
  }
  return text;
}

// Takes the schema as real draft 4, without the OpenAPI translation. A result of false means that
// the value does not match, whereas a failure means that the schema itself could not be used.
Result<bool> ValidatesDraft4(const json::value& schema, const json::value& value) {
  valijson::Schema compiled;
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
    const valijson::adapters::BoostJsonAdapter adapter(schema);
    parser.populateSchema(adapter, compiled);
    // Strong types keep the string "1" from passing as a number.
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    const valijson::adapters::BoostJsonAdapter target(value);
    return validator.validate(compiled, target, nullptr);
  } catch (const std::exception& e) {
    return Fail(fmt::format("unusable schema: {}", e.what()));
  }
}

Result<VariableSchema> VariableSchema::Make(const json::value& openapi) {
  VariableSchema out;
  // Keeps its own copy, because the definitions outlive the JSON they were read from.
  out.openapi_ = std::make_shared<const json::value>(openapi);
  const json::value converted = ToJsonSchema(openapi);
  auto schema = std::make_shared<valijson::Schema>();
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
    const valijson::adapters::BoostJsonAdapter adapter(converted);
    parser.populateSchema(adapter, *schema);
  } catch (const std::exception& e) {
    return Fail(fmt::format("unusable schema: {}", e.what()));
  }
  // Check casts this pointer back to valijson::Schema, so nothing of another type may be stored in
  // it.
  out.compiled_ = std::move(schema);
  return out;
}

void VariableSchema::Default(json::value& value) const { ApplyDefaults(*openapi_, value); }

// Appends to errors and leaves the entries already there as they are. One value can add several.
void VariableSchema::Check(const json::value& value, std::string_view path, std::vector<std::string>& errors) const {
  const auto& schema = *static_cast<const valijson::Schema*>(compiled_.get());
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  const valijson::adapters::BoostJsonAdapter target(value);
  bool valid = false;
  try {
    valid = validator.validate(schema, target, &results);
  } catch (const std::exception& e) {
    // The validator gave no verdict, so this is the only error for the value and its formats are
    // not checked.
    errors.push_back(fmt::format("{}: Invalid value: {}: {}", path, ShownValue(value), e.what()));
    return;
  }
  std::vector<std::string> found;
  if (!valid) {
    valijson::ValidationResults::Error error;
    // Different branches of a schema can report the same fault, which would otherwise be listed
    // more than once.
    std::set<std::string> seen;
    while (results.popError(error)) {
      // The context is "<root>" and then one "[member]" or "[index]" per level.
      const json::value* at = &value;
      const json::value* node = openapi_.get();
      std::string where(path);
      bool reached = true;
      // Follows one error from the variable down to the faulty field. The context "<root>",
      // "[nodes]", "[0]", "[name]" extends the path with ".nodes[0].name", while at and node move
      // along together.
      for (std::size_t i = 1; i < error.context.size() && reached; ++i) {
        const std::string& step = error.context[i];
        const std::string name = step.size() >= 2 ? step.substr(1, step.size() - 2) : step;
        // The schema step has to come before at moves on, because ChildSchema judges by the parent
        // value whether it is in an array or an object.
        node = ChildSchema(node, *at, name);
        if (at->is_array()) {
          std::size_t index = 0;
          auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
          // The step must be a whole number within the array; anything else means the context does
          // not fit the value.
          if (ec != std::errc() || end != name.data() + name.size() || index >= at->get_array().size()) {
            reached = false;
            break;
          }
          at = &at->get_array()[index];
          where += fmt::format("[{}]", index);
        } else if (at->is_object() && at->get_object().contains(name)) {
          at = &at->get_object().at(name);
          where += "." + name;
        } else {
          reached = false;
        }
      }
      // An error that cannot be placed in the value is dropped. If no other is left, the general
      // one below still reports the value.
      if (!reached) continue;
      std::string text = Describe(error.description, *at, node, where);
      // Describe returns an empty text for summary notes, and those are left out.
      if (!text.empty() && seen.insert(text).second) found.push_back(std::move(text));
    }
    // A value the validator refused must never pass in silence, even if none of its errors could
    // be worded.
    if (found.empty())
      found.push_back(fmt::format("{}: Invalid value: {}: does not match its schema", path, ShownValue(value)));
  }
  // Runs for valid values as well, because the compiled schema knows nothing of formats.
  CheckFormats(*openapi_, value, std::string(path), found);
  std::sort(found.begin(), found.end());  // by path: a value's own faults before its members'
  errors.insert(errors.end(), found.begin(), found.end());
}

// All or nothing: the first unusable definition fails the whole list.
Result<std::vector<VariableDefinition>> DefinitionsFrom(const json::array& discovered) {
  std::vector<VariableDefinition> out;
  for (const auto& entry : discovered) {
    if (!entry.is_object()) return Fail("a variable definition is not an object");
    const json::object& o = entry.get_object();
    VariableDefinition def;
    def.name = std::string(StringOr(o, "name"));
    const json::value* required = o.if_contains("required");
    // Anything but a literal true leaves the variable optional.
    def.required = required != nullptr && required->is_bool() && required->get_bool();
    const json::object* schema = FindObject(o, "schema");
    const json::value* openapi = schema != nullptr ? schema->if_contains("openAPIV3Schema") : nullptr;
    if (def.name.empty() || openapi == nullptr) return Fail("a variable definition has no name or no schema");
    auto compiled = VariableSchema::Make(*openapi);
    // Names the variable in the failure, since the schema error alone would not tell which one is
    // unusable.
    if (!compiled) return FailWrap(fmt::format("variable {}", def.name), compiled.error());
    def.schema = std::move(*compiled);
    out.push_back(std::move(def));
  }
  // DefaultAndCheck walks the definitions in this order, so its output is sorted by name whatever
  // order the manifest uses.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Two passes: the first reads the given list and reports entries that cannot be used, the second
// goes through the definitions and produces the values. With create set, absent variables get
// their default or are reported if required; without it they are skipped. An absent or null list
// is simply empty.
std::vector<NamedValue> DefaultAndCheck(const std::vector<VariableDefinition>& definitions, const json::value* list,
                                        std::string_view path, bool create, std::vector<std::string>& errors) {
  std::map<std::string, json::value, std::less<>> given;
  if (list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      errors.push_back(fmt::format("{}: Invalid value: \"{}\": must be a list", path, TypeName(*list)));
    } else {
      const json::array& a = list->get_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        const json::object* o = a[i].is_object() ? &a[i].get_object() : nullptr;
        const std::string name = o != nullptr ? std::string(StringOr(*o, "name")) : std::string();
        // Without a name the entry can only be pointed at by its index; the later errors use the
        // name.
        if (name.empty()) {
          errors.push_back(fmt::format("{}[{}].name: Required value", path, i));
          continue;
        }
        const std::string at = fmt::format("{}[{}]", path, name);
        const bool defined = std::any_of(definitions.begin(), definitions.end(),
                                         [&](const VariableDefinition& d) { return d.name == name; });
        if (!defined) {
          errors.push_back(fmt::format("{}: Invalid value: {}: variable is not defined", at, gofmt::Quote(name)));
          continue;
        }
        const json::value* v = o->if_contains("value");
        if (v == nullptr) {
          errors.push_back(fmt::format("{}.value: Required value", at));
          continue;
        }
        // emplace does not overwrite, so the first value is kept and checked, and the duplicate is
        // only reported.
        if (!given.emplace(name, *v).second) {
          errors.push_back(fmt::format("{}: Invalid value: {}: variable names must be unique", at, gofmt::Quote(name)));
        }
      }
    }
  }
  std::vector<NamedValue> out;
  for (const VariableDefinition& def : definitions) {
    auto it = given.find(def.name);
    json::value value;
    if (it != given.end()) {
      value = std::move(it->second);
    } else {
      const json::value* d = nullptr;
      // Only a default on the schema's top node can create a whole variable.
      if (create && def.schema.OpenApi().is_object()) d = def.schema.OpenApi().get_object().if_contains("default");
      if (d == nullptr) {
        if (create && def.required) {
          errors.push_back(fmt::format("{}: Required value: required variable with name {} must be defined", path,
                                       gofmt::Quote(def.name)));
        }
        // An absent variable without a default is left out of the result altogether, not passed on
        // as null.
        continue;
      }
      value = *d;
    }
    // Defaults go in first, so that a required member with a default counts as present and the
    // defaults themselves are checked against the schema.
    def.schema.Default(value);
    def.schema.Check(value, fmt::format("{}[{}].value", path, def.name), errors);
    // The value is returned even when Check found faults, so callers must look at errors before
    // they use the list.
    out.push_back({def.name, std::move(value)});
  }
  return out;
}

}  // namespace orlan::preview
