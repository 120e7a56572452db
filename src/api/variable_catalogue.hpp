// The ClusterClass variable definitions that DiscoverVariables publishes: the
// full catalogue of the flavor "orlan" (the built-in document
// resources/variables/orlan.json) and the one-definition list of the flavors
// "orlans" and "marl". Both are built once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::api {

// One node of an OpenAPI v3 schema, limited to the members the catalogue uses.
// Absent members stay absent when the node is encoded again.
struct VariableSchemaNode {
  std::optional<std::string> description;
  std::optional<json::value> example;  // any JSON
  std::string type;                    // "object", "array", "string", "integer" or "boolean"
  std::vector<std::pair<std::string, VariableSchemaNode>> properties;  // in document order
  std::shared_ptr<const VariableSchemaNode> additional_properties;     // node of every map value
  std::vector<std::string> required;                                   // required member names
  std::shared_ptr<const VariableSchemaNode> items;                     // node of every array element
  std::optional<bool> unique_items;
  std::optional<std::string> format;
  std::optional<bool> exclusive_maximum;
  std::optional<int64_t> minimum;
  std::optional<bool> exclusive_minimum;
  std::optional<std::vector<json::value>> enum_values;  // any JSON
  std::optional<json::value> default_value;             // any JSON
};

// A ClusterClassVariable: name, required flag and schema.openAPIV3Schema.
struct VariableDefinition {
  std::string name;
  bool required = false;
  VariableSchemaNode schema;
};

// Decodes a JSON array of definitions. Every definition needs `name`,
// `required` and `schema.openAPIV3Schema`; a member the records do not know,
// a member of the wrong JSON type or a `type` outside the five schema types is
// an error naming the definition and the path of the offending node.
Result<std::vector<VariableDefinition>> DecodeVariableDefinitions(std::string_view text);

// Encodes definitions as a JSON array. Members are written in a fixed order
// (name, required, schema; within a node: description, example, type,
// properties, additionalProperties, required, items, uniqueItems, format,
// exclusiveMaximum, minimum, exclusiveMinimum, enum, default), so equal
// definitions always give the same bytes.
json::array EncodeVariableDefinitions(const std::vector<VariableDefinition>& definitions);

struct VariableCatalogue {
  VariableCatalogue() = default;
  VariableCatalogue(json::array full_list, json::array short_definitions);

  json::array full;        // flavor "orlan": the 39 definitions of the built-in document
  json::array short_list;  // flavors "orlans" and "marl": kubeadmControlPlaneMaxSurge only
  // The same lists as JSON text, written once: DiscoverVariables answers them.
  std::string full_text;
  std::string short_list_text;
};

// Parses the built-in definition document once; later calls return the same
// result. The error is the decoder's (the caller adds its own context).
Status LoadVariableCatalogue();

// Valid after a successful LoadVariableCatalogue(); both lists are empty if
// loading failed.
const VariableCatalogue& Variables();

}  // namespace orlan::api
