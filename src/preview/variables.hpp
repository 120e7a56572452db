// Cluster variables checked and defaulted against their definitions, as Cluster
// API's admission of a Cluster does: defaults first (a defined variable without
// a value takes its schema's default; members left out of a value take theirs),
// then every value checked against its schema (types, enums, bounds, lengths,
// patterns, formats, required and unknown members), every error reported as a
// Kubernetes field error ("spec.topology.variables[ntpServers].value[0]:
// Invalid value: ...").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::preview {

// One definition's schema (an OpenAPI v3 schema as ClusterClass variables
// carry it), compiled once for the JSON Schema validator.
class VariableSchema {
 public:
  // The error says why the schema cannot be used.
  static Result<VariableSchema> Make(const json::value& openapi);

  // Fills, in place, the members `value` leaves out that the schema gives a
  // default, at every level (defaults appended after the members given).
  void Default(json::value& value) const;
  // Appends one field error per fault of `value`; `path` names the value
  // ("spec.topology.variables[cni].value").
  void Check(const json::value& value, std::string_view path, std::vector<std::string>& errors) const;
  const json::value& OpenApi() const { return *openapi_; }

 private:
  std::shared_ptr<const json::value> openapi_;
  std::shared_ptr<const void> compiled_;  // valijson::Schema, kept out of this header
};

struct VariableDefinition {
  std::string name;
  bool required = false;
  VariableSchema schema;
};

// The definitions of a DiscoverVariables answer (`variables`), sorted by
// name as a ClusterClass lists them in its status.
Result<std::vector<VariableDefinition>> DefinitionsFrom(const json::array& discovered);

// One variable as a request carries it.
struct NamedValue {
  std::string name;
  json::value value;
};

// Defaults and checks the values of `list` (a `variables` or `overrides` list
// of {name, value}, or null when absent) found at `path`. With `create`, a
// defined variable without a value takes its default and a required one
// without either is an error; without it (a worker pool's overrides) only the
// values given are defaulted. The result is in the definitions' order.
std::vector<NamedValue> DefaultAndCheck(const std::vector<VariableDefinition>& definitions, const json::value* list,
                                        std::string_view path, bool create, std::vector<std::string>& errors);

// Whether `value` is valid under the JSON Schema (draft 4) `schema`, by the
// validator and Boost.JSON adapter that VariableSchema uses; the error says why
// the schema cannot be used.
Result<bool> ValidatesDraft4(const json::value& schema, const json::value& value);

// A value as field errors print it: JSON text, cut after 80 characters.
std::string ShownValue(const json::value& value);

}  // namespace orlan::preview
