/*
 * Decodes the built-in JSON list of variable definitions into structs, checks it strictly, and
 * encodes it again as the catalogue that callers read. Decoding stops at the first error, whose
 * text carries the path to the offending member. The work is done once, on the first call of
 * LoadVariableCatalogue or Variables, and the outcome is kept for the life of the program. Only
 * the former reports a failure; the latter then returns an empty catalogue, so a caller that must
 * know has to call LoadVariableCatalogue.
 */
#include "api/variable_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "util/resources.hpp"

namespace orlan::api {
namespace {

constexpr std::string_view kDocument = "variables/orlan.json";
// The "type" values DecodeNode accepts; others, such as "number", fail the whole document.
constexpr std::array<std::string_view, 5> kSchemaTypes = {"object", "array", "string", "integer", "boolean"};

std::unexpected<Error> FailAt(std::string_view where, std::string_view what) {
  return Fail(fmt::format("{}: {}", where, what));
}

// A name in double quotes, escaped as needed, for error texts.
std::string Quoted(std::string_view text) { return fmt::format("{:?}", text); }

// Repeated calls build the path of a nested node, such as "definition 2 (x):
// openAPIV3Schema.properties.size.type".
std::string Member(std::string_view where, std::string_view key) { return fmt::format("{}.{}", where, key); }

Result<std::string> DecodeText(const json::value& v, std::string_view where) {
  if (!v.is_string()) return FailAt(where, "must be a string");
  return std::string(v.get_string());
}

Result<bool> DecodeBool(const json::value& v, std::string_view where) {
  if (!v.is_bool()) return FailAt(where, "must be a boolean");
  return v.get_bool();
}

Result<int64_t> DecodeInteger(const json::value& v, std::string_view where) {
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so
  // 9223372036854775808 arrives as uint64 and fails the limit. 5.0 is parsed as a double and fails
  // too.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v.get_uint64());
  }
  return FailAt(where, "must be an integer");
}

Result<std::vector<std::string>> DecodeTextList(const json::value& v, std::string_view where) {
  if (!v.is_array()) return FailAt(where, "must be an array of strings");
  std::vector<std::string> out;
  for (const json::value& e : v.get_array()) {
    if (!e.is_string()) return FailAt(where, "must be an array of strings");
    out.emplace_back(e.get_string());
  }
  return out;
}

// Declared ahead because DecodeChild and DecodeNode call each other.
Result<VariableSchemaNode> DecodeNode(const json::value& v, const std::string& where);

Result<std::shared_ptr<const VariableSchemaNode>> DecodeChild(const json::value& v, const std::string& where) {
  auto node = DecodeNode(v, where);
  if (!node) return Fail(node.error());
  // A node cannot contain itself by value, so a single child sits behind a pointer. Copies of the
  // parent share it, hence const.
  return std::make_shared<const VariableSchemaNode>(std::move(*node));
}

// Stores a decoded member into its field, or passes the error on.
template <class T, class Field>
Status Assign(Result<T> decoded, Field& field) {
  if (!decoded) return Fail(decoded.error());
  field = std::move(*decoded);
  return Ok();
}

Result<VariableSchemaNode> DecodeNode(const json::value& v, const std::string& where) {
  if (!v.is_object()) return FailAt(where, "must be an object");
  VariableSchemaNode node;
  bool has_type = false;
  for (const auto& [k, value] : v.get_object()) {
    const std::string_view key = k;
    const std::string at = Member(where, key);
    // The branches that store a raw value leave st at its default, which the check after the chain
    // takes as success.
    Status st;
    if (key == "description") {
      st = Assign(DecodeText(value, at), node.description);
    } else if (key == "example") {
      node.example = value;
    } else if (key == "type") {
      st = Assign(DecodeText(value, at), node.type);
      has_type = true;
    } else if (key == "properties") {
      if (!value.is_object()) return FailAt(at, "must be an object");
      for (const auto& [name, child] : value.get_object()) {
        auto decoded = DecodeNode(child, Member(at, name));
        if (!decoded) return Fail(decoded.error());
        // Appending keeps the document's order of properties, and EncodeNode writes them in that
        // order.
        node.properties.emplace_back(std::string(name), std::move(*decoded));
      }
    } else if (key == "additionalProperties") {
      st = Assign(DecodeChild(value, at), node.additional_properties);
    } else if (key == "required") {
      st = Assign(DecodeTextList(value, at), node.required);
    } else if (key == "items") {
      st = Assign(DecodeChild(value, at), node.items);
    } else if (key == "uniqueItems") {
      st = Assign(DecodeBool(value, at), node.unique_items);
    } else if (key == "format") {
      st = Assign(DecodeText(value, at), node.format);
    } else if (key == "exclusiveMaximum") {
      st = Assign(DecodeBool(value, at), node.exclusive_maximum);
    } else if (key == "minimum") {
      st = Assign(DecodeInteger(value, at), node.minimum);
    } else if (key == "exclusiveMinimum") {
      st = Assign(DecodeBool(value, at), node.exclusive_minimum);
    } else if (key == "enum") {
      if (!value.is_array()) return FailAt(at, "must be an array");
      // The optional is filled even from an empty array, so "enum": [] is written back, whereas an
      // empty "required" or "properties" is dropped by EncodeNode.
      node.enum_values.emplace(value.get_array().begin(), value.get_array().end());
    } else if (key == "default") {
      node.default_value = value;
    } else {
      // A new schema keyword needs a branch above and a line in EncodeNode: without the first the
      // document is refused, without the second the keyword is lost from the catalogue.
      return FailAt(where, fmt::format("unknown member {}", Quoted(key)));
    }
    if (!st) return Fail(st.error());
  }
  // Tested after the loop because members come in any order. The flag tells an absent type from an
  // empty one, which is reported as unknown instead.
  if (!has_type) return FailAt(where, "missing member \"type\"");
  if (std::find(kSchemaTypes.begin(), kSchemaTypes.end(), node.type) == kSchemaTypes.end()) {
    return FailAt(Member(where, "type"), fmt::format("unknown type {}", Quoted(node.type)));
  }
  return node;
}

Result<VariableDefinition> DecodeDefinition(const json::value& v, size_t index) {
  std::string where = fmt::format("definition {}", index);
  if (!v.is_object()) return FailAt(where, "must be an object");
  const json::object& o = v.get_object();
  VariableDefinition def;
  // The name is read before the rest so that later errors can show it beside the index.
  const json::string* name = FindString(o, "name");
  if (name == nullptr || name->empty()) return FailAt(where, "needs a non-empty string \"name\"");
  def.name = *name;
  where = fmt::format("definition {} ({})", index, def.name);
  // Runs before the checks for missing members, so a misspelt "requird" is reported by its own
  // name and not as a missing "required".
  for (const auto& [key, value] : o) {
    if (key != "name" && key != "required" && key != "schema") {
      return FailAt(where, fmt::format("unknown member {}", Quoted(key)));
    }
  }

  const json::value* required = o.if_contains("required");
  if (required == nullptr || !required->is_bool()) return FailAt(where, "needs a boolean \"required\"");
  def.required = required->get_bool();

  const json::object* schema = FindObject(o, "schema");
  if (schema == nullptr) return FailAt(where, "needs an object \"schema\"");
  for (const auto& [key, value] : *schema) {
    if (key != "openAPIV3Schema") return FailAt(where + ": schema", fmt::format("unknown member {}", Quoted(key)));
  }
  const json::value* root = schema->if_contains("openAPIV3Schema");
  if (root == nullptr) return FailAt(where, "needs \"schema.openAPIV3Schema\"");
  auto node = DecodeNode(*root, where + ": openAPIV3Schema");
  if (!node) return Fail(node.error());
  def.schema = std::move(*node);
  return def;
}

// Writes members in a fixed order, whatever the order in the source, and recurses into child
// nodes. Optional fields are tested for presence, not value: a uniqueItems of false or an empty
// description is still written.
json::object EncodeNode(const VariableSchemaNode& n) {
  json::object o;
  if (n.description) o.emplace("description", *n.description);
  if (n.example) o.emplace("example", *n.example);
  o.emplace("type", n.type);
  if (!n.properties.empty()) {
    json::object props;
    for (const auto& [name, child] : n.properties) props.emplace(name, EncodeNode(child));
    o.emplace("properties", std::move(props));
  }
  if (n.additional_properties) o.emplace("additionalProperties", EncodeNode(*n.additional_properties));
  if (!n.required.empty()) o.emplace("required", json::array(n.required.begin(), n.required.end()));
  if (n.items) o.emplace("items", EncodeNode(*n.items));
  if (n.unique_items) o.emplace("uniqueItems", *n.unique_items);
  if (n.format) o.emplace("format", *n.format);
  if (n.exclusive_maximum) o.emplace("exclusiveMaximum", *n.exclusive_maximum);
  if (n.minimum) o.emplace("minimum", *n.minimum);
  if (n.exclusive_minimum) o.emplace("exclusiveMinimum", *n.exclusive_minimum);
  if (n.enum_values) o.emplace("enum", json::array(n.enum_values->begin(), n.enum_values->end()));
  if (n.default_value) o.emplace("default", *n.default_value);
  return o;
}

// The single definition of the flavors "orlans" and "marl". Unlike the full
// catalogue it carries none of the three false schema flags.
VariableDefinition MaxSurgeDefinition() {
  VariableDefinition def;
  def.name = "kubeadmControlPlaneMaxSurge";
  def.schema.description =
      "kubeadmControlPlaneMaxSurge is the maximum number of control planes that can be scheduled above or under "
      "the desired number of control plane machines.";
  // An explicit JSON string, since a default json::value would be encoded as null.
  def.schema.example = json::string();
  def.schema.type = "string";
  def.schema.default_value = json::string();
  def.required = false;
  return def;
}

}  // namespace

// The texts are serialized from the members, as the parameters have been moved from by then.
// Members are initialized in the order the class declares them, so each array must be declared
// before its text. Changing an array later does not update its text.
VariableCatalogue::VariableCatalogue(json::array full_list, json::array short_definitions)
    : full(std::move(full_list)),
      short_list(std::move(short_definitions)),
      full_text(json::serialize(full)),
      short_list_text(json::serialize(short_list)) {}

namespace {

Result<VariableCatalogue> BuildCatalogue() {
  const std::string_view text = resources::Get(kDocument);
  if (text.empty()) return Fail(fmt::format("the built-in document {} is missing", kDocument));
  // The catalogue holds the re-encoded definitions, not the document's own text, so its formatting
  // and member order do not reach callers.
  auto definitions = DecodeVariableDefinitions(text);
  if (!definitions) return Fail(definitions.error());
  return VariableCatalogue{EncodeVariableDefinitions(*definitions), EncodeVariableDefinitions({MaxSurgeDefinition()})};
}

const Result<VariableCatalogue>& Loaded() {
  // Initialized once even when threads race to the first call. A returned error is kept as well,
  // so later calls do not try again.
  static const Result<VariableCatalogue> catalogue = BuildCatalogue();
  return catalogue;
}

}  // namespace

Result<std::vector<VariableDefinition>> DecodeVariableDefinitions(std::string_view text) {
  // Parsed with a stream parser so that a syntax error can name its line.
  json::stream_parser parser;
  boost::system::error_code ec;
  const size_t consumed = parser.write(text.data(), text.size(), ec);
  // finish catches a document that ends too early, such as "[1,", which write alone accepts.
  if (!ec) parser.finish(ec);
  if (ec) {
    const auto line = 1 + std::count(text.begin(), text.begin() + std::min(consumed, text.size()), '\n');
    return Fail(fmt::format("line {}: {}", line, ec.message()));
  }
  const json::value doc = parser.release();
  if (!doc.is_array()) return Fail("the definition document must be a JSON array");

  std::vector<VariableDefinition> out;
  out.reserve(doc.get_array().size());
  for (const json::value& v : doc.get_array()) {
    // Entries before this one were all stored, so out.size() + 1 is its position counted from 1.
    auto def = DecodeDefinition(v, out.size() + 1);
    if (!def) return Fail(def.error());
    const bool duplicate = std::any_of(out.begin(), out.end(), [&](const auto& d) { return d.name == def->name; });
    if (duplicate) return Fail(fmt::format("definition {}: duplicate name {}", out.size() + 1, Quoted(def->name)));
    out.push_back(std::move(*def));
  }
  return out;
}

json::array EncodeVariableDefinitions(const std::vector<VariableDefinition>& definitions) {
  json::array out;
  out.reserve(definitions.size());
  for (const VariableDefinition& def : definitions) {
    json::object o;
    o.emplace("name", def.name);
    // Written even when false, because DecodeDefinition refuses a definition without it.
    o.emplace("required", def.required);
    json::object schema;
    schema.emplace("openAPIV3Schema", EncodeNode(def.schema));
    o.emplace("schema", std::move(schema));
    out.emplace_back(std::move(o));
  }
  return out;
}

Status LoadVariableCatalogue() {
  const auto& catalogue = Loaded();
  if (!catalogue) return Fail(catalogue.error());
  return Ok();
}

const VariableCatalogue& Variables() {
  static const VariableCatalogue empty;
  const auto& catalogue = Loaded();
  // Both operands are const lvalues of one type, so the result refers to a static object; a
  // temporary in place of empty would leave callers with a dangling reference.
  return catalogue ? *catalogue : empty;
}

}  // namespace orlan::api
